// The object behind a watch handle: what changed below a key since the host last asked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/error_report.h"
#include "config/file_stamp.h"
#include "config/key_snapshot.h"
#include "config/stamp_rule.h"
#include "support/change_notifier.h"
#include "support/lock_file.h"
#include "vemra_config.h"

// One change of a watched key, as the watch reports it.
struct KeyChange {
    uint32_t section = 0;
    // The key path, in the host's code page.
    std::string path;
    // The value text now held, as stored in the file (UTF-8); none when the key was removed or
    // holds no value. Viewed in the watch: valid while the change is being handed out.
    std::optional<std::string_view> text;
    // CFG_KEY_ADDED, CFG_KEY_CHANGED or CFG_KEY_REMOVED.
    int32_t change = 0;
};

class ChangeWatch {
  public:
    // Watches the subtree of `keyPath` (the whole section when null or empty) in `section` (0
    // or 1) of the configuration directory `directory`, and reads what it holds now. The
    // files are the *.xml files of the section the directory holds at each reading, each key
    // read from the file it chooses among them, as a module created at that moment would.
    // `report` is kept to report the watch's failures, also after its module is gone. With
    // `poll`, the files are compared at every tick of a one-second timer even where inotify
    // would serve. Throws DAXO::ArgumentException for another section, and what reading throws.
    // Costs one parse of each file, and keeps of each file only the subtree's key paths and
    // texts.
    ChangeWatch(const std::string& directory, uint32_t section, const char* keyPath,
                ErrorReport report, bool poll = false);
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Readable when something below the key may have changed, or a change is waiting.
    int descriptor() const { return notifier_.descriptor(); }
    bool polls() const { return notifier_.polls(); }
    const ErrorReport& reportFunction() const { return report_; }

    // Hands the next difference between what the host was last told and what the files hold
    // to `deliver`, and returns true; false when there is none, without calling it. The change
    // counts as told once `deliver` returns: when it throws, the change stays the next one and
    // the exception passes on. Never waits for a change; reads a changed file under its
    // shared lock as getValue does, and the differences one reading found are all handed out
    // before the files are looked at again. A file that cannot be parsed keeps the keys last
    // read from it; one gone since the directory was listed is passed over. Throws when a file
    // cannot be read (a stale handle only once it stayed stale through the retries); the
    // descriptor is then readable again within a second, and the next call tries again.
    bool nextChange(const std::function<void(const KeyChange&)>& deliver);

  private:
    // One file of the section as last read.
    struct WatchedFile {
        explicit WatchedFile(const std::string& path) : lockFile(path) {}
        Pellux::Util::LockFile lockFile;
        FileStamp stamp;
        KeySnapshot keys;  // all the subtree's keys it holds, chosen or not
        bool read = false;
    };
    // What the host was told of a key that differs now: whether it existed, and its text.
    struct Told {
        bool existed = false;
        std::optional<std::string> text;
    };
    // A key's state as the files give it: none when it does not exist, else its text (none
    // without one).
    using KeyState = std::optional<std::optional<std::string_view>>;

    // Reads the files written, the files touched whose stamps changed, every file whose stamp
    // changed when `anything`, or every file when `everything`; then notes what differs from
    // what the host was told.
    void refresh(bool anything, bool everything);
    // Reads one file: its stamp into `file`, and into `keys` the subtree's keys it holds when
    // it parsed (else `keys` stays empty); false when it is gone.
    bool readFile(const std::string& name, WatchedFile& file, std::optional<KeySnapshot>& keys);
    std::string pathOf(const std::string& name) const;
    // The key's state in the files `names`, each file's keys taken from `keysOf`.
    template <class KeysOf>
    KeyState stateOf(std::string_view path, const std::set<std::string>& names,
                     const KeysOf& keysOf) const;
    // Notes that the key of `path` went from `before` to `after`.
    void note(std::string_view path, const KeyState& before, const KeyState& after);

    std::string directory_;
    uint32_t section_;
    WatchedKey watched_;
    ErrorReport report_;
    // The stamps are read and proven as the module's own reads take them.
    StampRule stamps_;
    Pellux::Util::ChangeNotifier notifier_;
    std::map<std::string, std::unique_ptr<WatchedFile>> files_;
    std::set<std::string> names_;    // the files' names at the last reading
    std::set<std::string> unread_;   // files written, by events, and not read since
    std::set<std::string> touched_;  // files named by other events, their stamps not compared
    // The keys that differ from what the host was told (or saw when the watch began), with
    // what it was told; every other key is as the files hold it.
    std::map<std::string, Told, std::less<>> differing_;
    bool started_ = false;
    bool keptReadable_ = false;  // the notifier keeps the descriptor readable for differing_
};
