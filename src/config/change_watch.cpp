#include "config/change_watch.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "config/config_document.h"
#include "config/config_module.h"
#include "config/document_store.h"
#include "config/file_name.h"
#include "config/key_path.h"
#include "config/lock_time_limit.h"
#include "config/store_origin.h"
#include "support/file_lock.h"

namespace {

struct CFree {
    void operator()(char* text) const { std::free(text); }
};
using CText = std::unique_ptr<char, CFree>;

CText duplicate(const std::string& text) {
    CText copy(strdup(text.c_str()));
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    return copy;
}

// Errors of the lock file itself, which trying again does not mend; others (no descriptors
// left, say) are passing.
bool isRefusedLockFile(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == ELOOP ||
           error == ENXIO || error == Pellux::Util::FileLockError::notARegularFile;
}

bool sameKey(const KeyValue& left, const KeyValue& right) {
    return left.text == right.text;
}

}  // namespace

ChangeWatch::ChangeWatch(const std::string& directory, uint32_t section, const char* keyPath,
                         ErrorReport report, bool poll)
    : directory_(directory),
      section_(section),
      watched_(sectionName(section), keyPath),
      report_(report),
      stamps_(Pellux::Util::fileSystemKindOf(directory)),
      notifier_(directory, poll) {
    // The notifier watches before anything is read: a change during the reading is noticed.
    refresh(true, true);
    told_ = current_;
    differing_.clear();
}

std::string ChangeWatch::pathOf(const std::string& name) const {
    return !directory_.empty() && directory_.back() == '/' ? directory_ + name
                                                           : directory_ + "/" + name;
}

bool ChangeWatch::readFile(const std::string& name, WatchedFile& file) {
    const std::string path = pathOf(name);
    Pellux::Util::SharedFileLock lock(file.lockFile);
    try {
        if (!lock.lock(lockTimeLimit) || !lock.confirm(lockTimeLimit)) {
            throw DAXO::IOException(storeOrigin(560), "Failed to lock configuration file: " + path);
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
        document = parseForCopy(path, stamps_, stamp);
    } catch (const ConfigFileReadError& failure) {
        if (failure.error() != EACCES && failure.error() != EPERM) {
            throw;
        }
        // Read without a lock (the user may not open the lock file) and refused: passed
        // over as a file whose lock file refuses this user.
        file.read = true;
        return true;
    }
    if (document == nullptr) {
        boost::system::error_code missing;
        if (!boost::filesystem::exists(boost::filesystem::path(path), missing)) {
            return false;
        }
        // A file that does not parse (edited by hand, say) keeps what it held: only what a
        // file holds is reported, never that it cannot be read.
        try {
            file.stamp = stamps_.current(path);
        } catch (const boost::filesystem::filesystem_error&) {
            return false;
        }
        file.read = true;
        return true;
    }
    lock.unlock();
    KeySnapshot keys;
    watched_.collect(document.get(), keys);
    file.keys = std::move(keys);
    file.stamp = stamp;
    file.read = true;
    return true;
}

void ChangeWatch::refresh(bool anything, bool everything) {
    namespace fs = boost::filesystem;
    // The section's files the directory holds now.
    std::set<std::string> names;
    boost::system::error_code listing;
    for (fs::directory_iterator entry(fs::path(directory_), listing), end; !listing && entry != end;
         entry.increment(listing)) {
        std::string name = entry->path().filename().string();
        boost::system::error_code unreadable;
        if (watched_.mayBeHeldIn(name) &&
            !fs::is_directory(fs::status(entry->path(), unreadable))) {
            names.insert(std::move(name));
        }
    }
    if (listing && listing != boost::system::errc::no_such_file_or_directory) {
        throw fs::filesystem_error("Cannot list the configuration directory", fs::path(directory_),
                                   listing);
    }

    for (auto file = files_.begin(); file != files_.end();) {
        file = names.count(file->first) == 0 ? files_.erase(file) : std::next(file);
    }
    for (auto name = names.begin(); name != names.end();) {
        auto& file = files_[*name];
        if (file == nullptr) {
            file = std::make_unique<WatchedFile>(pathOf(*name));
        }
        bool reads = everything || !file->read || unread_.count(*name) != 0;
        if (!reads && anything) {
            try {
                reads = !(stamps_.current(pathOf(*name)) == file->stamp);
            } catch (const fs::filesystem_error&) {
                reads = true;
            }
        }
        if (reads && !readFile(*name, *file)) {
            files_.erase(*name);
            unread_.erase(*name);
            name = names.erase(name);
            continue;
        }
        unread_.erase(*name);
        ++name;
    }
    unread_.clear();

    // Each key counts from the file it chooses among those there are now.
    KeySnapshot current;
    for (const auto& [name, file] : files_) {
        for (const auto& [path, key] : file->keys) {
            if (watched_.isChosen(key, name, names)) {
                current.emplace(path, key);
            }
        }
    }
    current_ = std::move(current);
    differing_.clear();
    auto told = told_.begin();
    auto now = current_.begin();
    while (told != told_.end() || now != current_.end()) {
        if (now == current_.end() || (told != told_.end() && told->first < now->first)) {
            differing_.insert((told++)->first);
        } else if (told == told_.end() || now->first < told->first) {
            differing_.insert((now++)->first);
        } else {
            if (!sameKey(told->second, now->second)) {
                differing_.insert(told->first);
            }
            ++told;
            ++now;
        }
    }
}

bool ChangeWatch::nextChange(ConfigKeyChange& change) {
    const Pellux::Util::ChangeNotifier::Pending pending = notifier_.drain();
    for (const std::string& name : pending.names) {
        if (watched_.mayBeHeldIn(name)) {
            unread_.insert(name);
        }
    }
    if (pending.anything || !unread_.empty()) {
        try {
            refresh(pending.anything, pending.lost);
        } catch (...) {
            notifier_.retryLater();
            throw;
        }
    }
    if (differing_.empty()) {
        return false;
    }
    const std::string path = *differing_.begin();
    const auto told = told_.find(path);
    const auto now = current_.find(path);
    const KeyValue& key = now != current_.end() ? now->second : told->second;
    CText hostPath = duplicate(key.hostPath);
    CText text = now != current_.end() && now->second.text ? duplicate(*now->second.text) : nullptr;
    KeySnapshot staged;
    if (now != current_.end()) {
        staged.emplace(path, now->second);
    }
    // Nothing below can fail: the host is told exactly once.
    change.section = section_;
    change.change = told == told_.end()     ? CFG_KEY_ADDED
                    : now == current_.end() ? CFG_KEY_REMOVED
                                            : CFG_KEY_CHANGED;
    change.valueType = text != nullptr ? Text : NoValue;
    change.path = hostPath.release();
    change.text = text.release();
    if (told != told_.end()) {
        told_.erase(told);
    }
    if (!staged.empty()) {
        told_.insert(staged.extract(staged.begin()));
    }
    differing_.erase(differing_.begin());
    if (!differing_.empty()) {
        notifier_.keepReadable();
    }
    return true;
}

std::unique_ptr<ChangeWatch> ConfigModule::openWatch(const ConfigKey& key) {
    return std::make_unique<ChangeWatch>(directory_, key.section, key.path, reportFunction_);
}
