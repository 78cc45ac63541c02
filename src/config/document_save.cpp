#include "config/document_save.h"

#include <libxml/encoding.h>
#include <libxml/globals.h>
#include <libxml/xmlsave.h>
#include <sys/stat.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "config/config_document.h"
#include "config/config_module.h"
#include "config/store_origin.h"
#include "config/xml_errors.h"
#include "support/file_refusal.h"
#include "support/file_replace.h"
#include "support/server_status.h"

namespace {

// Indentation is a per-thread setting of libxml2; a save indents whichever thread it runs on
// and leaves the thread's setting as it found it.
class IndentedOutput {
  public:
    IndentedOutput() : previous_(xmlIndentTreeOutput) { xmlIndentTreeOutput = 1; }
    ~IndentedOutput() { xmlIndentTreeOutput = previous_; }
    IndentedOutput(const IndentedOutput&) = delete;
    IndentedOutput& operator=(const IndentedOutput&) = delete;

  private:
    int previous_;
};

int appendToString(void* context, const char* buffer, int length) {
    try {
        static_cast<std::string*>(context)->append(buffer, static_cast<size_t>(length));
        return length;
    } catch (...) {
        return -1;
    }
}

// One white-space character as `bytes`, the saved form of `document`, encodes it: its last
// character, the newline that ends every formatted save, as wide as a character of the
// document's encoding is.
std::string blankOf(const xmlDoc* document, const std::string& bytes) {
    size_t width = 1;
    if (document->encoding != nullptr) {
        switch (xmlParseCharEncoding(reinterpret_cast<const char*>(document->encoding))) {
            case XML_CHAR_ENCODING_UTF16LE:
            case XML_CHAR_ENCODING_UTF16BE:
                width = 2;
                break;
            case XML_CHAR_ENCODING_UCS4LE:
            case XML_CHAR_ENCODING_UCS4BE:
                width = 4;
                break;
            default:
                break;
        }
    }
    return bytes.size() >= width ? bytes.substr(bytes.size() - width) : std::string();
}

}  // namespace

std::string serialiseDocument(xmlDoc* document) {
    const char* encoding = reinterpret_cast<const char*>(document->encoding);
    xmlCharEncodingHandler* encoder = nullptr;
    if (encoding != nullptr) {
        encoder = xmlFindCharEncodingHandler(encoding);
        if (encoder == nullptr) {
            throw std::runtime_error(std::string("No converter for the encoding ") + encoding);
        }
    }
    std::string bytes;
    SilencedXmlErrors silenced;
    // xmlSaveFormatFileTo writes what xmlSaveFormatFile writes, into any output buffer; it
    // takes the buffer over and closes it.
    xmlOutputBuffer* output = xmlOutputBufferCreateIO(appendToString, nullptr, &bytes, encoder);
    if (output == nullptr) {
        throw std::bad_alloc();
    }
    IndentedOutput indented;
    if (xmlSaveFormatFileTo(output, document, encoding, 1) < 0) {
        throw std::runtime_error("The document cannot be serialised");
    }
    // The serialiser passes over a node it lacks the memory for (a declaration of the
    // document type, say) and still reports success: the bytes would save a file that no
    // longer parses.
    if (silenced.ranOutOfMemory()) {
        throw std::bad_alloc();
    }
    return bytes;
}

ConfigModule::SavedForm ConfigModule::savedFormOf(const ConfigFile& file,
                                                  const XmlDocument& document) {
    try {
        SavedForm form;
        form.bytes = serialiseDocument(document.get());
        if (documentEncodingOf(document.get()) == DocumentEncoding::other &&
            !parsesAsConfigFile(form.bytes)) {
            file.cached->drop();
            throw DAXO::IOException(
                storeOrigin(OriginLine::fileNotSaved),
                "Failed to save configuration file: " + file.path + ": its encoding " +
                    reinterpret_cast<const char*>(document->encoding) + " cannot be read back");
        }
        // The serialiser writes a content model with more blanks than it may have been read
        // with: a document type declaration near the limit of what a file may hold
        // (config_document.h) could grow past it, and the file would no longer be read.
        if (document->intSubset != nullptr && !parsesAsConfigFile(form.bytes)) {
            file.cached->drop();
            throw DAXO::IOException(
                storeOrigin(OriginLine::fileNotSaved),
                "Failed to save configuration file: " + file.path + ": it would not be read back");
        }
        form.blank = blankOf(document.get(), form.bytes);
        return form;
    } catch (const std::system_error& failure) {
        file.cached->drop();
        throw DAXO::IOException(
            storeOrigin(OriginLine::fileNotSaved),
            "Failed to save configuration file: " + file.path + ": " + failure.code().message());
    }
}

std::function<void()> ConfigModule::lockProof(CachedDocument& cached) const {
    // Locally no one can take a lock from its holder. On a network file system the server
    // gives a lock away once its holder's lease runs out (a machine cut off, or stopped, for
    // longer than the lease), and the holder learns of it only when it next asks.
    if (store_.stamps().fileSystem() != Pellux::Util::FileSystemKind::network) {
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

void ConfigModule::saveForm(const ConfigFile& file, const SavedForm& form) {
    CachedDocument& cached = *file.cached;
    struct stat saved {};
    // Before the save's writes: the stamp they give the file proves nothing yet. The bytes the
    // cache keeps to confirm it by are copied before as well: nothing may fail once the file
    // holds the new content.
    const timespec sampled = StampRule::now();
    std::string kept = form.bytes;
    try {
        const Pellux::Util::FileIdentity parsed{cached.stamp().device, cached.stamp().inode};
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
    store_.saved(cached, saved, std::move(kept), sampled);
}

void ConfigModule::saveDocument(const ConfigFile& file, const XmlDocument& document) {
    saveForm(file, savedFormOf(file, document));
}
