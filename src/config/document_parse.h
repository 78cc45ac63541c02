// The parse of a configuration file, and the limits of what one parse may cost. This is the
// only place that hands bytes to libxml2's parser: a file on disk, a save record's or a
// batch's content, and a serialised document checked before it is saved all go through the
// same options and limits, so that what a save writes is what a read accepts.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "config/file_stamp.h"
#include "config/xml_document.h"

// A configuration file that cannot be read for another reason than its content. error() is
// the system's error number, or 0 for a file that is not a regular file.
class ConfigFileReadError : public std::runtime_error {
  public:
    explicit ConfigFileReadError(int error);
    int error() const noexcept { return error_; }

  private:
    int error_;
};

// Parses the configuration file at `path`: no network, no external entities or DTDs, blank
// text between elements dropped. A symbolic link is followed only where
// Pellux::Util::findFileEntry trusts it, and a file that a save in place left with its record
// reads as the document the record stands for (see support/save_record.h). Gives null when the
// file is not well-formed, its entities expand beyond reason, or it goes beyond what a parse
// may cost: a document type declaration whose internal subset is larger than about 64 KiB, or
// distinct names (of elements, attributes and namespace prefixes) of more than about 1 MiB in
// all (about 100,000 names of ten characters), which libxml2 looks up at a cost that grows
// with the square of their number. Otherwise the document, which remembers `path` as its URL,
// and in `stamp` the stamp of exactly the file that was parsed. A file whose status changes
// while it is read (a save in place met without the lock) is read again, for at most the lock
// time limit. Throws
// ConfigFileReadError when the file cannot be opened (EACCES for a link of someone else), its
// status or content cannot be read, it is not a regular file (a fifo never blocks the
// caller), or it kept changing all that time (EAGAIN), and std::bad_alloc when the parser
// ran out of memory, whatever it gave. With `bytesRead`, a document comes with the file's
// bytes it was read from there, or with none there when they are not known whole.
XmlDocument parseConfigFile(const std::string& path, FileStamp& stamp,
                            std::optional<std::string>* bytesRead = nullptr);

// Why the file at `path` is not a configuration document, for a person to read: "it is
// empty", the parser's first error ("line 3, column 1: ..."), a limit of a parse it goes
// beyond, "its root element is NAME", and the like; empty when it reads as one. Reads the file
// as it is, without a lock or a save record: it explains a read that failed, and decides
// nothing. Throws as parseConfigFile.
std::string configFileProblem(const std::string& path);

// Parses a serialised document exactly as a configuration file would be parsed, within the
// same limits; true when it parses. Throws std::bad_alloc when the parser ran out of memory.
bool parsesAsConfigFile(const std::string& bytes);
