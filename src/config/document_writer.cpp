#include "config/document_writer.h"

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <utility>

#include "config/store_origin.h"
#include "support/file_refusal.h"
#include "support/file_replace.h"
#include "support/path_parts.h"
#include "support/server_status.h"

DocumentWriter::DocumentWriter(const DocumentStore& store) : store_(&store) {}

std::function<void()> DocumentWriter::lockProof(CachedDocument& cached) const {
    // Locally no one can take a lock from its holder. On a network file system the server
    // gives a lock away once its holder's lease runs out (a machine cut off, or stopped, for
    // longer than the lease), and the holder learns of it only when it next asks.
    if (store_->stamps().fileSystem() != Pellux::Util::FileSystemKind::network) {
        return {};
    }
    return [this, &cached] {
        const int error = cached.lockFile().reassertWriteLock();
        // Asked of the server, the directory's name and the file's too: the file the path
        // names now must be the very one read under the lock, unchanged since.
        struct stat status;
        Pellux::Util::revalidateDirectoryName(Pellux::Util::parentDirectoryOf(cached.path()));
        if (error != 0 || Pellux::Util::serverStatus(cached.path(), status) != 0 ||
            !(stampOf(status) == cached.stamp())) {
            throw std::system_error(Pellux::Util::FileRefusal::lockLost);
        }
    };
}

void DocumentWriter::saveForm(const StoredFile& file, const SavedForm& form) const {
    CachedDocument& cached = *file.cached;
    struct stat saved {};
    // Before the save's writes: the stamp they give the file proves nothing yet. The bytes the
    // cache keeps to confirm it by are copied before as well: nothing may fail once the file
    // holds the new content.
    const timespec sampled = StampRule::now();
    std::string kept = form.bytes;
    try {
        const Pellux::Util::FileIdentity parsed{cached.stamp().device, cached.stamp().inode};
        const Pellux::Util::WriteGeneration writing = store_->writing(file.path);
        saved = Pellux::Util::replaceFileContent(file.path, form.bytes, parsed, form.blank,
                                                 lockProof(cached));
    } catch (const std::system_error& failure) {
        // What the cache holds may no longer be what the file holds: the next operation
        // parses the file again.
        cached.drop();
        throw DAXO::IOException(
            storeOrigin(OriginLine::fileNotSaved),
            "Failed to save configuration file: " + file.path + ": " + failure.code().message());
    }
    // The exclusive lock is still held, so the file is exactly what was just written: the
    // cached document stands for it and is not parsed again. A foreign writer may still
    // change it within the clock tick of the save without changing the stamp: the bytes
    // saved are kept to confirm the document at its next use.
    store_->saved(cached, saved, std::move(kept), sampled);
}

void DocumentWriter::saveDocument(const StoredFile& file, const XmlDocument& document) const {
    saveForm(file, savedFormOf(file, document));
}
