#include "config/change_watch.h"

#include <malloc.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "config/xml_document.h"
#include "config/document_parse.h"
#include "config/document_store.h"
#include "config/file_name.h"
#include "config/key_path.h"
#include "config/lock_time_limit.h"
#include "config/store_origin.h"
#include "support/code_page.h"
#include "support/reader_writer_lock.h"

namespace {

// A document of this many keys gives its memory back to the system once its keys are taken.
constexpr size_t largeDocumentKeys = 20000;

// Errors of the lock file itself, which trying again does not mend; others (no descriptors
// left, say) are passing.
bool isRefusedLockFile(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == ELOOP ||
           error == ENXIO || error == Pellux::Util::FileLockError::notARegularFile;
}

// A file the listing named that was gone by the time it was opened.
bool isGone(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// The state a key has in `keys`, none when the file holds no such key.
template <class State>
State stateIn(const KeySnapshot* keys, std::string_view path) {
    if (keys == nullptr) {
        return std::nullopt;
    }
    const std::optional<KeySnapshot::Key> key = keys->find(path);
    if (!key) {
        return std::nullopt;
    }
    return State(std::in_place, key->text);
}

}  // namespace

ChangeWatch::ChangeWatch(const std::string& directory, uint32_t section, const char* keyPath,
                         ErrorReport report, bool poll)
    : directory_(directory),
      section_(section),
      watched_(sectionName(section), keyPath),
      report_(report),
      stamps_(Pellux::Util::fileSystemKindOf(directory)),
      notifier_(directory, poll,
                [this](const std::string& name) { return watched_.mayBeHeldIn(name); }) {
    // The notifier watches before anything is read: a change during the reading is noticed.
    refresh(true, true);
    started_ = true;
}

std::string ChangeWatch::pathOf(const std::string& name) const {
    return !directory_.empty() && directory_.back() == '/' ? directory_ + name
                                                           : directory_ + "/" + name;
}

bool ChangeWatch::readFile(const std::string& name, WatchedFile& file,
                           std::optional<KeySnapshot>& keys) {
    const std::string path = pathOf(name);
    // Watched before it is read, whatever name or link it is written through: a write that
    // the reading may miss names the file again.
    notifier_.watchFile(name, path);
    Pellux::Util::SharedFileLock lock(file.lockFile);
    try {
        if (!lock.lock(lockTimeLimit) || !lock.confirm(lockTimeLimit)) {
            throw DAXO::IOException(storeOrigin(OriginLine::watchLock),
                                    "Failed to lock configuration file: " + path);
        }
    } catch (const Pellux::Util::FileLockError& failure) {
        if (!isRefusedLockFile(failure.error())) {
            throw;
        }
        // A lock file this user may not open (another user's, or something planted under its
        // name) refuses every reader of the file: the file keeps what it held, and the other
        // files of the section are still watched.
        file.read = true;
        return true;
    }
    FileStamp stamp;
    XmlDocument document;
    try {
        // A stale handle (the file replaced on the server) is looked up again, as every read
        // does.
        document = parseForCopy(path, stamps_, stamp);
    } catch (const ConfigFileReadError& failure) {
        if (isGone(failure.error())) {
            return false;
        }
        if (failure.error() == EACCES || failure.error() == EPERM) {
            // Read without a lock (the user may not open the lock file) and refused: passed
            // over as a file whose lock file refuses this user.
            file.read = true;
            return true;
        }
        throw DAXO::IOException(
            storeOrigin(OriginLine::fileNotOpened),
            "Configuration file '" + path + "' could not be read: " + failure.what());
    }
    if (document == nullptr) {
        // A file that does not parse (edited by hand, say) keeps what it held: only what a
        // file holds is reported, never that it cannot be read.
        try {
            file.stamp = stamps_.current(path);
        } catch (const boost::filesystem::filesystem_error& failure) {
            if (isGone(failure.code().value())) {
                return false;
            }
            throw;
        }
        file.read = true;
        return true;
    }
    lock.unlock();
    keys = watched_.collect(document.get(), &file.keys);
    // The document goes before the snapshots are compared: a refresh holds one document at
    // a time, and never beside more than two snapshots of its file.
    document.reset();
    // A large document leaves the memory of its many small nodes free but kept by the
    // allocator; the watch lives long and holds only the snapshot.
    if (keys->size() >= largeDocumentKeys) {
        malloc_trim(0);
    }
    file.stamp = stamp;
    file.read = true;
    return true;
}

template <class KeysOf>
ChangeWatch::KeyState ChangeWatch::stateOf(std::string_view path,
                                           const std::set<std::string>& names,
                                           const KeysOf& keysOf) const {
    if (names.empty()) {
        return std::nullopt;
    }
    const std::string chosen = watched_.chosenFile(path, names);
    return names.count(chosen) != 0 ? stateIn<KeyState>(keysOf(chosen), path) : std::nullopt;
}

void ChangeWatch::note(std::string_view path, const KeyState& before, const KeyState& after) {
    if (before == after) {
        return;
    }
    const auto told = differing_.find(path);
    if (told == differing_.end()) {
        Told was;
        was.existed = before.has_value();
        if (before && *before) {
            was.text = std::string(**before);
        }
        differing_.emplace(std::string(path), std::move(was));
        return;
    }
    // Back to what the host was told: nothing to say of it.
    const bool sameText = !after || (told->second.text.has_value() == after->has_value() &&
                                     (!told->second.text || *told->second.text == **after));
    if (told->second.existed == after.has_value() && sameText) {
        differing_.erase(told);
    }
}

void ChangeWatch::refresh(bool anything, bool everything) {
    namespace fs = boost::filesystem;
    // The section's files the directory holds now.
    std::set<std::string> names;
    boost::system::error_code listing;
    for (int attempt = 1;
         attempt == 1 || (listing.value() == ESTALE && attempt <= staleHandleAttempts); ++attempt) {
        names.clear();
        listing.clear();
        for (fs::directory_iterator entry(fs::path(directory_), listing), end;
             !listing && entry != end; entry.increment(listing)) {
            std::string name = entry->path().filename().string();
            boost::system::error_code unreadable;
            if (watched_.mayBeHeldIn(name) &&
                !fs::is_directory(fs::status(entry->path(), unreadable))) {
                names.insert(std::move(name));
            }
        }
    }
    if (listing && listing != boost::system::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("Cannot list the configuration directory", fs::path(directory_),
                                   listing);
    }

    // The keys of the files read again or gone, as they were before.
    std::map<std::string, KeySnapshot> previous;
    for (auto file = files_.begin(); file != files_.end();) {
        if (names.count(file->first) != 0) {
            ++file;
            continue;
        }
        notifier_.forgetFile(file->first);
        previous.emplace(file->first, std::move(file->second->keys));
        file = files_.erase(file);
    }
    std::vector<std::string> reread;
    for (auto name = names.begin(); name != names.end();) {
        auto& file = files_[*name];
        if (file == nullptr) {
            file = std::make_unique<WatchedFile>(pathOf(*name));
        }
        bool reads = everything || !file->read || unread_.count(*name) != 0;
        if (!reads && (anything || touched_.count(*name) != 0)) {
            try {
                reads = !(stamps_.current(pathOf(*name)) == file->stamp);
            } catch (const fs::filesystem_error&) {
                reads = true;
            }
        }
        std::optional<KeySnapshot> keys;
        if (reads && !readFile(*name, *file, keys)) {
            notifier_.forgetFile(*name);
            previous.emplace(*name, std::move(file->keys));
            files_.erase(*name);
            name = names.erase(name);
            continue;
        }
        if (keys) {
            previous[*name] = std::move(file->keys);
            file->keys = std::move(*keys);
            reread.push_back(*name);
        }
        ++name;
    }
    unread_.clear();
    touched_.clear();

    if (!started_) {
        // What the files hold when the watch begins is what the host is taken to know.
        names_ = std::move(names);
        return;
    }
    const auto keysNow = [this](const std::string& name) -> const KeySnapshot* {
        const auto file = files_.find(name);
        return file != files_.end() ? &file->second->keys : nullptr;
    };
    if (names != names_) {
        // Another set of files: any key may come from another file now, so every key of
        // every file, before and after, is looked at.
        const auto keysBefore = [&](const std::string& name) -> const KeySnapshot* {
            const auto old = previous.find(name);
            return old != previous.end() ? &old->second : keysNow(name);
        };
        std::vector<std::string_view> paths;
        const auto addPaths = [&paths](const KeySnapshot* keys) {
            for (size_t index = 0; keys != nullptr && index < keys->size(); ++index) {
                paths.push_back((*keys)[index].path);
            }
        };
        for (const std::string& name : names_) {
            addPaths(keysBefore(name));
        }
        for (const std::string& name : names) {
            addPaths(keysNow(name));
        }
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        for (const std::string_view path : paths) {
            note(path, stateOf(path, names_, keysBefore), stateOf(path, names, keysNow));
        }
    } else {
        // The same files: only a key that one of them holds otherwise now can have changed,
        // and only where that file is the key's.
        for (const std::string& name : reread) {
            const KeySnapshot& before = previous[name];
            const KeySnapshot& after = files_.at(name)->keys;
            const auto compare = [&](std::string_view path, const KeyState& was,
                                     const KeyState& is) {
                if (was != is && watched_.chosenFile(path, names) == name) {
                    note(path, was, is);
                }
            };
            size_t old = 0;
            size_t now = 0;
            while (old < before.size() || now < after.size()) {
                if (now == after.size() ||
                    (old < before.size() && before[old].path < after[now].path)) {
                    compare(before[old].path, KeyState(std::in_place, before[old].text),
                            std::nullopt);
                    ++old;
                } else if (old == before.size() || after[now].path < before[old].path) {
                    compare(after[now].path, std::nullopt,
                            KeyState(std::in_place, after[now].text));
                    ++now;
                } else {
                    compare(after[now].path, KeyState(std::in_place, before[old].text),
                            KeyState(std::in_place, after[now].text));
                    ++old;
                    ++now;
                }
            }
        }
    }
    names_ = std::move(names);
}

bool ChangeWatch::nextChange(const std::function<void(const KeyChange&)>& deliver) {
    // The differences one reading found are all handed out before the files are looked at
    // again: a host that drains a burst of changes makes no system call for each of them.
    if (differing_.empty()) {
        const Pellux::Util::ChangeNotifier::Pending pending = notifier_.drain();
        keptReadable_ = false;
        for (const std::string& name : pending.names) {
            if (watched_.mayBeHeldIn(name)) {
                unread_.insert(name);
            }
        }
        for (const std::string& name : pending.touched) {
            if (watched_.mayBeHeldIn(name)) {
                touched_.insert(name);
            }
        }
        if (pending.anything || !unread_.empty() || !touched_.empty()) {
            try {
                refresh(pending.anything, pending.lost);
            } catch (...) {
                notifier_.retryLater();
                throw;
            }
        }
    }
    if (differing_.empty()) {
        return false;
    }
    const auto first = differing_.begin();
    const KeyState now = stateOf(first->first, names_, [this](const std::string& name) {
        const auto file = files_.find(name);
        return file != files_.end() ? &file->second->keys : nullptr;
    });
    KeyChange change;
    change.section = section_;
    change.path = Pellux::Util::fromUtf8(first->first);
    if (now && *now) {
        change.text = **now;
    }
    change.change = !first->second.existed ? CFG_KEY_ADDED
                    : !now                 ? CFG_KEY_REMOVED
                                           : CFG_KEY_CHANGED;
    deliver(change);
    // Nothing below can fail: the host is told exactly once.
    differing_.erase(first);
    if (!differing_.empty() && !keptReadable_) {
        notifier_.keepReadable();
        keptReadable_ = true;
    } else if (differing_.empty() && keptReadable_) {
        notifier_.stopKeepingReadable();
        keptReadable_ = false;
    }
    return true;
}
