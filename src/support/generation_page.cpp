#include "support/generation_page.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "support/file_descriptor.h"

#include "support/file_system_kind.h"

namespace Pellux::Util {

namespace {

constexpr char magic[8] = {'V', 'M', 'R', 'A', 'G', 'E', 'N', '1'};
constexpr size_t headerSize = 64;
constexpr uint32_t slotSize = 16;
constexpr uint32_t slotCount = (GenerationPage::size - headerSize) / slotSize;

struct Header {
    char magic[8];
    uint32_t slotCount;
    uint32_t slotSize;
};

uint64_t* slotAt(void* mapping, uint32_t index) {
    return reinterpret_cast<uint64_t*>(static_cast<char*>(mapping) + headerSize +
                                       static_cast<size_t>(index) * slotSize);
}

// FNV-1a; never 0, which marks a free slot.
uint64_t nameHash(std::string_view name) {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return hash != 0 ? hash : 1;
}

// Nobody but the owner (or root) can change what the entry holds, and the owner is this
// process's user, or root for a directory.
bool onlyOwnerWrites(const struct stat& status) {
    return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isSafePage(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == geteuid() &&
           onlyOwnerWrites(status) && status.st_size == static_cast<off_t>(GenerationPage::size);
}

bool writeAll(int descriptor, const char* bytes, size_t size) {
    size_t written = 0;
    while (written < size) {
        const ssize_t count =
            ::pwrite(descriptor, bytes + written, size - written, static_cast<off_t>(written));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        written += static_cast<size_t>(count);
    }
    return true;
}

// Puts a new, empty page in place under its name, unless something holds the name already.
// The page is written whole before it gets its name, so no one maps it half made.
void createPage(int directory) {
    char bytes[GenerationPage::size] = {};
    Header header{};
    std::memcpy(header.magic, magic, sizeof magic);
    header.slotCount = slotCount;
    header.slotSize = slotSize;
    std::memcpy(bytes, &header, sizeof header);
    const int unnamed = ::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
        FileDescriptor file(unnamed);
        // The umask must not leave the owner without write access.
        if (::fchmod(file.get(), 0600) == 0 && writeAll(file.get(), bytes, sizeof bytes)) {
            const std::string self = "/proc/self/fd/" + std::to_string(file.get());
            if (::linkat(AT_FDCWD, self.c_str(), directory, generationPageName,
                         AT_SYMLINK_FOLLOW) == 0 ||
                errno == EEXIST) {
                return;
            }
        }
    }
    // Where unnamed files cannot be made or linked (no /proc): a named one, linked under the
    // page's name and unlinked again. Never ends in ".xml" or ".lock".
    const std::string temporary =
        std::string(generationPageName) + "." + std::to_string(::getpid()) + ".tmp";
    const int named = ::openat(directory, temporary.c_str(),
                               O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (named < 0) {
        return;
    }
    FileDescriptor file(named);
    if (::fchmod(file.get(), 0600) == 0 && writeAll(file.get(), bytes, sizeof bytes)) {
        ::linkat(directory, temporary.c_str(), directory, generationPageName, 0);
    }
    ::unlinkat(directory, temporary.c_str(), 0);
}

}  // namespace

GenerationPage::GenerationPage(void* mapping, std::string path, dev_t device, ino_t inode)
    : mapping_(mapping), path_(std::move(path)), device_(device), inode_(inode) {}

GenerationPage::~GenerationPage() {
    ::munmap(mapping_, size);
}

std::unique_ptr<GenerationPage> GenerationPage::open(const std::string& directory, bool create) {
    if (directory.empty() || fileSystemKindOf(directory) != FileSystemKind::local) {
        return nullptr;
    }
    FileDescriptor directoryFile(
        ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    struct stat status;
    if (directoryFile.get() < 0 || ::fstat(directoryFile.get(), &status) != 0 ||
        (status.st_uid != geteuid() && status.st_uid != 0) ||
        (!onlyOwnerWrites(status) && (status.st_mode & S_ISVTX) == 0)) {
        return nullptr;
    }
    // Not blocking: a FIFO put under the name must not hold the process.
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int opened = ::openat(directoryFile.get(), generationPageName, flags);
    if (opened < 0 && errno == ENOENT && create) {
        createPage(directoryFile.get());
        opened = ::openat(directoryFile.get(), generationPageName, flags);
    }
    if (opened < 0) {
        return nullptr;
    }
    FileDescriptor file(opened);
    if (::fstat(file.get(), &status) != 0 || !isSafePage(status) ||
        fileSystemKindOf(file.get()) != FileSystemKind::local) {
        return nullptr;
    }
    // Unmapped again on every way out but the page's own, allocation failures included.
    struct Mapping {
        void* at;
        ~Mapping() {
            if (at != MAP_FAILED) {
                ::munmap(at, size);
            }
        }
    } mapping{::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0)};
    if (mapping.at == MAP_FAILED) {
        return nullptr;
    }
    Header header;
    std::memcpy(&header, mapping.at, sizeof header);
    if (std::memcmp(header.magic, magic, sizeof magic) != 0 || header.slotCount != slotCount ||
        header.slotSize != slotSize) {
        return nullptr;
    }
    std::unique_ptr<GenerationPage> page(new GenerationPage(
        mapping.at, directory + "/" + generationPageName, status.st_dev, status.st_ino));
    mapping.at = MAP_FAILED;
    return page;
}

uint64_t* GenerationPage::counterOf(std::string_view name, bool take) {
    const uint64_t hash = nameHash(name);
    for (uint32_t probe = 0; probe < slotCount; ++probe) {
        uint64_t* slot = slotAt(mapping_, static_cast<uint32_t>((hash + probe) % slotCount));
        std::atomic_ref<uint64_t> key(slot[0]);
        uint64_t found = key.load(std::memory_order_acquire);
        if (found == 0) {
            if (!take) {
                return nullptr;
            }
            if (key.compare_exchange_strong(found, hash, std::memory_order_acq_rel)) {
                return slot + 1;
            }
            // Taken meanwhile, perhaps for this very name.
        }
        if (found == hash) {
            return slot + 1;
        }
    }
    return nullptr;
}

bool GenerationPage::isAt(const struct stat& status) const {
    return status.st_dev == device_ && status.st_ino == inode_;
}

bool GenerationPage::stillInPlace() const {
    // The name leads to the very inode mapped: its status is the mapped file's.
    struct stat named;
    return ::lstat(path_.c_str(), &named) == 0 && isAt(named) && isSafePage(named);
}

WriteGeneration::WriteGeneration(GenerationPage* page, std::string_view name) {
    if (page == nullptr) {
        return;
    }
    counter_ = page->counterOf(name, false);
    if (counter_ == nullptr) {
        return;
    }
    // Only the holder of the file's exclusive lock moves its counter: a plain load and store
    // suffice. Odd, and changed even when a writer that died left it odd.
    std::atomic_ref<uint64_t> counter(*counter_);
    const uint64_t value = counter.load(std::memory_order_relaxed);
    counter.store(value + (isSettled(value) ? 1 : 2), std::memory_order_seq_cst);
}

WriteGeneration::~WriteGeneration() {
    if (counter_ == nullptr) {
        return;
    }
    std::atomic_ref<uint64_t> counter(*counter_);
    const uint64_t value = counter.load(std::memory_order_relaxed);
    counter.store(value + (isSettled(value) ? 2 : 1), std::memory_order_seq_cst);
}

GenerationPage* WriterPage::current() {
    if (directory_.empty()) {
        return nullptr;
    }
    struct stat status;
    if (::lstat((directory_ + "/" + generationPageName).c_str(), &status) != 0) {
        page_.reset();
        return nullptr;
    }
    if (!isSafePage(status)) {
        page_.reset();
        return nullptr;
    }
    if (page_ == nullptr || !page_->isAt(status)) {
        page_ = GenerationPage::open(directory_, false);
    }
    return page_.get();
}

}  // namespace Pellux::Util
