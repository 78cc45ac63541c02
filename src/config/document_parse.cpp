#include "config/document_parse.h"

#include <fcntl.h>
#include <libxml/SAX2.h>
#include <libxml/dict.h>
#include <libxml/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "config/config_names.h"
#include "config/entity_expansion.h"
#include "config/xml_errors.h"
#include "support/batch_record.h"
#include "support/file_descriptor.h"
#include "support/file_entry.h"
#include "support/file_writing.h"
#include "support/save_record.h"

namespace {

// What one parse may cost (see document_parse.h): the bytes of a document type declaration's
// internal subset, and the bytes of distinct names (elements, attributes, prefixes) held in the
// parser's dictionary.
constexpr size_t internalSubsetLimit = 64 * 1024;
constexpr size_t distinctNamesLimit = 1024 * 1024;

// No network, no external entity or DTD is ever loaded (none of NOENT, DTDLOAD, DTDATTR,
// XINCLUDE is given), and libxml2's entity amplification limits stay on (no HUGE), so a
// nested entity bomb fails like any malformed file; a flat one is caught after the parse. NOBLANKS
// gives the same tree as the keep-blanks default off; passing it here makes it hold on every
// thread.
constexpr int parseOptions =
    XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The bytes a parse is given, through a read function of libxml2's kind, and what the
// limits of readDocument found.
struct LimitedSource {
    xmlInputReadCallback read;
    void* context;
    size_t delivered = 0;
    // Set while the parser is in the internal subset of the document type declaration.
    bool inSubset = false;
    size_t subsetStart = 0;
    bool refused = false;
};

int readWithinLimits(void* context, char* buffer, int length) {
    auto* source = static_cast<LimitedSource*>(context);
    if (source->inSubset && source->delivered - source->subsetStart > internalSubsetLimit) {
        source->refused = true;
        return -1;
    }
    const int count = source->read(source->context, buffer, length);
    if (count > 0) {
        source->delivered += static_cast<size_t>(count);
    }
    return count;
}

LimitedSource& sourceOf(void* parserContext) {
    return *static_cast<LimitedSource*>(static_cast<xmlParserCtxt*>(parserContext)->_private);
}

// Called as the document type declaration's name and external identifiers are read, before
// its internal subset.
void beginInternalSubset(void* parserContext, const xmlChar* name, const xmlChar* publicId,
                         const xmlChar* systemId) {
    LimitedSource& source = sourceOf(parserContext);
    source.inSubset = true;
    source.subsetStart = source.delivered;
    xmlSAX2InternalSubset(parserContext, name, publicId, systemId);
}

// Called once the internal subset (if any) has been read.
void endInternalSubset(void* parserContext, const xmlChar* name, const xmlChar* publicId,
                       const xmlChar* systemId) {
    sourceOf(parserContext).inSubset = false;
    xmlSAX2ExternalSubset(parserContext, name, publicId, systemId);
}

// The parser's source: a configuration file's descriptor, and the error that ended the
// reading, so that a failed read is not taken for a malformed file.
struct FileReader {
    int descriptor;
    int error = 0;
    std::string* copy = nullptr;  // receives every byte read, when given
};

int readFromFile(void* context, char* buffer, int length) {
    auto* reader = static_cast<FileReader*>(context);
    for (;;) {
        const ssize_t count = read(reader->descriptor, buffer, static_cast<size_t>(length));
        if (count >= 0) {
            if (reader->copy != nullptr) {
                // Nothing may be thrown through the parser: a copy short of memory is
                // given up, and its shorter length tells.
                try {
                    reader->copy->append(buffer, static_cast<size_t>(count));
                } catch (...) {
                    reader->copy->clear();
                    reader->copy = nullptr;
                }
            }
            return static_cast<int>(count);
        }
        if (errno != EINTR) {
            reader->error = errno;
            return -1;
        }
    }
}

// Bytes in memory, read as a file is read.
struct MemoryReader {
    const std::string& bytes;
    size_t offset = 0;
};

int readFromMemory(void* context, char* buffer, int length) {
    auto* source = static_cast<MemoryReader*>(context);
    const size_t count =
        std::min(static_cast<size_t>(length), source->bytes.size() - source->offset);
    std::memcpy(buffer, source->bytes.data() + source->offset, count);
    source->offset += count;
    return static_cast<int>(count);
}

struct ParserContextRelease {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// Parses what `read` gives within the limits of a parse (document_parse.h). Null when the
// content is not well-formed or goes beyond a limit; then `problem`, when given, receives why,
// for a person to read. Throws std::bad_alloc when the parser ran out of memory: that says
// nothing of the content.
XmlDocument readDocument(xmlInputReadCallback read, void* context, const char* url,
                         std::string* problem = nullptr) {
    // Silent from the start: creating the context reports its own failed allocations. The
    // parser goes on after a failed allocation to report what it then took for the end of
    // the document: only the error as it is raised tells.
    SilencedXmlErrors silenced;
    std::unique_ptr<xmlParserCtxt, ParserContextRelease> parser(xmlNewParserCtxt());
    if (parser == nullptr) {
        throw std::bad_alloc();
    }
    LimitedSource source{read, context};
    parser->_private = &source;
    parser->sax->internalSubset = beginInternalSubset;
    parser->sax->externalSubset = endInternalSubset;
    // A name is looked up in the dictionary of the names seen so far at every use; libxml2's
    // own limit is ten times this one, and the lookups slow down with the square of the names
    // held. Past the limit the dictionary refuses, which the parser tells as a failed
    // allocation.
    xmlDictSetLimit(parser->dict, distinctNamesLimit);
    XmlDocument document = ownedDocument(xmlCtxtReadIO(parser.get(), readWithinLimits, nullptr,
                                                       &source, url, nullptr, parseOptions));
    if (source.refused) {
        if (problem != nullptr) {
            *problem = "its document type declaration is larger than a parse may read";
        }
        return nullptr;
    }
    if (silenced.ranOutOfMemory()) {
        if (xmlDictGetUsage(parser->dict) >= distinctNamesLimit) {
            if (problem != nullptr) {
                *problem = "it holds more distinct names than a parse may read";
            }
            return nullptr;
        }
        throw std::bad_alloc();
    }
    if (document == nullptr && problem != nullptr) {
        *problem = silenced.firstError().empty() ? std::string("it is not well-formed XML")
                                                 : silenced.firstError();
    }
    return document;
}

// Opens the configuration file at `path` for reading, following a symbolic link only where
// findFileEntry trusts it, and without waiting, so that a fifo planted under the name cannot
// block. Gives -1 with errno set when it cannot.
int openConfigFile(const std::string& path) {
    try {
        return Pellux::Util::openFileEntry(Pellux::Util::findFileEntry(path),
                                           O_RDONLY | O_NONBLOCK | O_NOCTTY);
    } catch (const std::system_error& failure) {
        errno = failure.code().value();
        return -1;
    }
}

// The configuration file at `path`, opened as openConfigFile opens it, and its status.
// Anything but a regular file is refused before a parser reads from it. Throws
// ConfigFileReadError.
Pellux::Util::FileDescriptor openRegularConfigFile(const std::string& path, struct stat& status) {
    Pellux::Util::FileDescriptor file(openConfigFile(path));
    if (file.get() < 0 || fstat(file.get(), &status) != 0) {
        throw ConfigFileReadError(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throw ConfigFileReadError(0);
    }
    return file;
}

XmlDocument parseBytes(const std::string& bytes, const std::string& path) {
    MemoryReader reader{bytes};
    return readDocument(readFromMemory, &reader, path.c_str());
}

// True when the document ends in a comment that may be the record of a save in place.
bool endsInSaveRecord(const xmlDoc* document) {
    const xmlNode* last = document->last;
    return last != nullptr && last->type == XML_COMMENT_NODE && last->content != nullptr &&
           Pellux::Util::mayBeSaveRecord(reinterpret_cast<const char*>(last->content));
}

}  // namespace

ConfigFileReadError::ConfigFileReadError(int error)
    : std::runtime_error(error == 0 ? std::string("Not a regular file")
                                    : std::generic_category().message(error)),
      error_(error) {}

namespace {

// How long a file whose status changes while it is read is read again, as long as a reader
// waits for a lock, and the pauses between the reads.
constexpr std::chrono::milliseconds changingFileWait(500);
constexpr std::chrono::microseconds firstChangingFilePause(100);
constexpr std::chrono::microseconds longestChangingFilePause(5000);

bool sameStatus(const struct stat& before, const struct stat& after) {
    return before.st_dev == after.st_dev && before.st_ino == after.st_ino &&
           before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
           before.st_ctim.tv_sec == after.st_ctim.tv_sec &&
           before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

// Parses the configuration file open as `file`, a regular file of `size` bytes; with `copy`,
// every byte of the file read goes there.
XmlDocument parseOpenFile(int file, size_t size, const std::string& path, std::string* copy) {
    FileReader reader{file, 0, copy};
    XmlDocument document = readDocument(readFromFile, &reader, path.c_str());
    if (reader.error != 0) {
        throw ConfigFileReadError(reader.error);
    }
    // A save in place that was interrupted leaves its record at the end, and the file may not
    // parse as it is: read it for the content it stands for, the whole new one or the old.
    if ((document == nullptr || endsInSaveRecord(document.get())) &&
        Pellux::Util::mayEndInSaveRecord(file)) {
        std::string bytes;
        try {
            bytes = Pellux::Util::readAll(file);
        } catch (const std::system_error& failure) {
            throw ConfigFileReadError(failure.code().value());
        }
        if (const std::optional<Pellux::Util::SaveRecord> record =
                Pellux::Util::findSaveRecord(bytes)) {
            const std::string content = Pellux::Util::contentBehind(bytes, *record);
            document = parseBytes(content, path);
            size = content.size();
        }
        if (copy != nullptr) {
            *copy = std::move(bytes);
        }
    }
    if (document == nullptr || expandsBeyondLimit(document.get(), size)) {
        return nullptr;
    }
    return document;
}

}  // namespace

XmlDocument parseConfigFile(const std::string& path, FileStamp& stamp,
                            std::optional<std::string>* bytesRead) {
    initialiseXmlLibrary();
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::chrono::microseconds pause = firstChangingFilePause;
    for (;;) {
        struct stat status;
        Pellux::Util::FileDescriptor file = openRegularConfigFile(path, status);
        // A batch over several files that took effect and is not complete yet: its record holds
        // what the file stands for.
        std::optional<Pellux::Util::BatchRecord> batch;
        try {
            batch = Pellux::Util::effectiveBatchRecord(path);
        } catch (const std::system_error& failure) {
            throw ConfigFileReadError(failure.code().value());
        }
        if (batch) {
            XmlDocument document = parseBytes(batch->content, path);
            if (document == nullptr || expandsBeyondLimit(document.get(), batch->content.size())) {
                return nullptr;
            }
            stamp = stampOf(status);
            // Not the file's own bytes: nothing to confirm the document by.
            if (bytesRead != nullptr) {
                bytesRead->reset();
            }
            return document;
        }
        std::string copy;
        XmlDocument document = parseOpenFile(file.get(), static_cast<size_t>(status.st_size), path,
                                             bytesRead != nullptr ? &copy : nullptr);
        // A writer of the lock protocol never changes the file while a locked reader reads it,
        // and one that replaces it leaves the open file as it was. What changes the open file
        // under the read is a save in place met by a reader without the lock (or a program
        // that ignores the locks): the bytes read may then be half old, half new, and only the
        // status tells. Such a read is done again.
        struct stat after;
        if (fstat(file.get(), &after) != 0) {
            throw ConfigFileReadError(errno);
        }
        if (!sameStatus(status, after)) {
            const auto now = std::chrono::steady_clock::now();
            if (!deadline) {
                deadline = now + changingFileWait;
            }
            if (now >= *deadline) {
                throw ConfigFileReadError(EAGAIN);
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, longestChangingFilePause);
            continue;
        }
        if (document == nullptr) {
            return nullptr;
        }
        stamp = stampOf(status);
        if (bytesRead != nullptr) {
            // The parser may stop short of the file's end.
            if (copy.size() == static_cast<size_t>(status.st_size)) {
                *bytesRead = std::move(copy);
            } else {
                bytesRead->reset();
            }
        }
        return document;
    }
}

std::string configFileProblem(const std::string& path) {
    initialiseXmlLibrary();
    struct stat status;
    Pellux::Util::FileDescriptor file = openRegularConfigFile(path, status);
    if (status.st_size == 0) {
        return "it is empty";
    }
    FileReader reader{file.get()};
    std::string problem;
    XmlDocument document = readDocument(readFromFile, &reader, path.c_str(), &problem);
    if (reader.error != 0) {
        throw ConfigFileReadError(reader.error);
    }
    if (document == nullptr) {
        return problem;
    }
    if (expandsBeyondLimit(document.get(), static_cast<size_t>(status.st_size))) {
        return "its entities expand beyond the limit";
    }
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (root == nullptr) {
        return "it has no root element";
    }
    if (!xmlStrEqual(root->name, reinterpret_cast<const xmlChar*>(ConfigNames::rootElement))) {
        return std::string("its root element is ") + reinterpret_cast<const char*>(root->name);
    }
    return {};
}

bool parsesAsConfigFile(const std::string& bytes) {
    initialiseXmlLibrary();
    // Read through callbacks, as a file is read, so that the parser's input limits apply
    // as they do when the file is loaded.
    MemoryReader reader{bytes};
    return readDocument(readFromMemory, &reader, nullptr) != nullptr;
}
