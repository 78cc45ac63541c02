/*
 * vemra_config.h - the C interface of the vemra-config configuration module.
 *
 * Conventions:
 *
 *  1. The library exports two symbols, the constant entry tables Vemra_Config_Module_V1 and
 *     Vemra_Config_Module_V2 (V1's entries followed by newer ones). Load the library with
 *     dlopen, look a table up with dlsym and call through it, or link it.
 *     The slots of the table are never reordered; new entries are only ever appended.
 *  2. Every entry returns a ConfigStatus. CFG_OK means success; the codes with the top bit
 *     set are failures. An entry writes its out arguments only when it succeeds.
 *  3. Handles are opaque. A module handle comes from create and goes back to destroy; an
 *     iterator handle comes from openChildren, openCurrentChildren or openSection and goes back
 *     to closeChildren; a watch handle comes from openWatch and goes back to closeWatch.
 *     Entries check handles only for null.
 *  4. Texts cross the interface in the host's code page (UTF-8 on Linux) and are
 *     NUL-terminated. Records and texts the host passes in stay the host's: the module keeps
 *     no pointer to them past the call.
 *  5. What the module hands out is the host's to release: a Text value with freeValue, the
 *     path of a child entry with freeEntry, the contentText of a child entry with free().
 *     These texts stay valid until released, also after destroy.
 *  6. When the host passes an ErrorReportFunction to create, a failing entry calls it once,
 *     on the caller's thread, before it returns, with a text describing the failure. The
 *     text belongs to the module and lives only while the call lasts. A failed argument
 *     check and a failure of the not-found kind (CFG_NOT_FOUND) are not reported.
 *  7. One module and its iterators are used from one thread at a time; distinct modules may
 *     be used on distinct threads at the same time, and so may a watch and its module (a
 *     watch, too, is used from one thread at a time). Modules in this and other processes
 *     share a directory safely through lock files beside the configuration files.
 */
#ifndef VEMRA_CONFIG_H
#define VEMRA_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes (32-bit unsigned). */
typedef uint32_t ConfigStatus;

/* A status code of the type ConfigStatus, with the cast each language writes. */
#ifdef __cplusplus
#define VEMRA_CONFIG_STATUS(code) (static_cast<ConfigStatus>(code))
#else
#define VEMRA_CONFIG_STATUS(code) ((ConfigStatus)(code))
#endif

#define CFG_OK VEMRA_CONFIG_STATUS(0x00000000u)
/* nextChild: the iterator has no further child. Not a failure. */
#define CFG_NO_MORE_CHILDREN VEMRA_CONFIG_STATUS(0x02010000u)
/* Any failure not covered by the codes below: input/output, file system, conversion, memory. */
#define CFG_FAILED VEMRA_CONFIG_STATUS(0x80000000u)
/* The configuration directory, file or key does not exist. Never reported by message. */
#define CFG_NOT_FOUND VEMRA_CONFIG_STATUS(0x82010000u)
/* Access to an element was refused. */
#define CFG_ACCESS_DENIED VEMRA_CONFIG_STATUS(0x82020000u)
/* A null handle, record or out pointer, or a key or value the module refuses. */
#define CFG_INVALID_ARGUMENT VEMRA_CONFIG_STATUS(0x83030000u)
/* setValue only: a null handle, key or value record, or a value of type Any. */
#define CFG_INVALID_VALUE VEMRA_CONFIG_STATUS(0x84000000u)

/* Every status code above, for a table of their names: VEMRA_CONFIG_STATUS_CODES(X) expands to
 * X(CFG_OK) X(CFG_NO_MORE_CHILDREN) ... once for each code, so that X can spell the name (#code)
 * beside the value. */
#define VEMRA_CONFIG_STATUS_CODES(X) \
    X(CFG_OK)                        \
    X(CFG_NO_MORE_CHILDREN)          \
    X(CFG_FAILED)                    \
    X(CFG_NOT_FOUND)                 \
    X(CFG_ACCESS_DENIED)             \
    X(CFG_INVALID_ARGUMENT)          \
    X(CFG_INVALID_VALUE)

/* Query flags written by queryKey. */
#define KEY_WRITABLE 1 /* the key's configuration file can be opened for writing */
#define KEY_EXISTS 2   /* the key's element exists */

/* The type of a value. The bare names Any, Integer, Text and NoValue are kept for the sources
 * written before the prefixed ones; a host whose own names clash with them defines
 * VEMRA_CONFIG_NO_BARE_VALUE_TYPES before including this header and uses the prefixed names.
 * Both spellings are the same values. */
typedef enum ValueType {
    CFG_ANY = 0,     /* getValue: an integer when the stored text is integer text, else text */
    CFG_INTEGER = 1, /* a 32-bit signed integer */
    CFG_TEXT = 2,    /* NUL-terminated text in the host's code page */
    CFG_NO_VALUE = 3 /* the key exists without a value */
#ifndef VEMRA_CONFIG_NO_BARE_VALUE_TYPES
    ,
    Any = CFG_ANY,
    Integer = CFG_INTEGER,
    Text = CFG_TEXT,
    NoValue = CFG_NO_VALUE
#endif
} ValueType;

/* An unnamed member (ConfigValue's union) is C11; GCC and Clang take it in C99 as an
 * extension, which this marks so that -pedantic stays quiet. */
#if defined(__GNUC__) && !defined(__cplusplus) && \
    (!defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L)
#define VEMRA_CONFIG_UNNAMED_MEMBER __extension__
#else
#define VEMRA_CONFIG_UNNAMED_MEMBER
#endif

/*
 * A key: the section and the key path of a setting. Also the entry record that nextChild
 * fills for each child.
 */
typedef struct ConfigKey {
    /* 0 = personal section ("Personal"), 1 = shared section ("Shared"). As output of
     * nextChild, 2 when the child's file belongs to neither. */
    uint32_t section;
    /* The key path: element names separated by "/" ("Printing/Margins/Top"). As output of
     * nextChild, newly allocated text, released with freeEntry. */
    const char* path;
    /* getValue only: returned when the key does not exist and valueType is Text. */
    const char* defaultText;
    /* getValue only: returned when the key does not exist and valueType is Integer. */
    int32_t defaultInteger;
    /* Never read. nextChild stores a newly allocated copy of the child's text content here
     * (UTF-8, released with free()) when the child has text; otherwise it is left alone. */
    char* contentText;
    /* getValue: the ValueType the caller wants. nextChild sets it to NoValue when the child
     * has neither a value nor text, and otherwise leaves it alone. */
    int32_t valueType;
} ConfigKey;

/* A value: its type and, for Integer and Text, the value itself. */
typedef struct ConfigValue {
    int32_t type; /* a ValueType */
    VEMRA_CONFIG_UNNAMED_MEMBER union {
        int32_t integer;  /* type Integer */
        const char* text; /* type Text; from getValue, released with freeValue */
    };
} ConfigValue;

#undef VEMRA_CONFIG_UNNAMED_MEMBER

/* The host's error-report function; see convention 6. */
typedef void (*ErrorReportFunction)(const char* message);

typedef struct VemraConfigModule* ConfigModuleHandle;
typedef struct VemraConfigIterator* ConfigIteratorHandle;

/* The entry table. Slot order is fixed: entries are never reordered, only appended. */
typedef struct VemraConfigModuleV1 {
    /* 0. Builds a module over the configuration directory `directory` (absolute when it begins
     * with "/", else relative to the directory of the host's executable; "" is the working
     * directory) and stores its handle in *module. CFG_NOT_FOUND when the directory does
     * not exist. The handle is released with destroy. */
    ConfigStatus (*create)(const char* directory, ErrorReportFunction report,
                           ConfigModuleHandle* module);
    /* 1. Destroys the module and its cached documents without saving anything. */
    ConfigStatus (*destroy)(ConfigModuleHandle module);
    /* 2. Stores *value at *key, creating the key's missing elements, and saves the file.
     * Null arguments or a value of type Any give CFG_INVALID_VALUE. */
    ConfigStatus (*setValue)(ConfigModuleHandle module, const ConfigKey* key,
                             const ConfigValue* value);
    /* 3. Removes the key's element with everything below it and saves the file. */
    ConfigStatus (*deleteKey)(ConfigModuleHandle module, const ConfigKey* key);
    /* 4. Reads the value at *key into *value; for a missing key, the key's default when its
     * valueType is Integer or Text, else CFG_NOT_FOUND. A Text result is released with
     * freeValue. The record is left as it was when the key holds a text that is not an
     * integer and valueType asks for Integer. */
    ConfigStatus (*getValue)(ConfigModuleHandle module, const ConfigKey* key, ConfigValue* value);
    /* 5. Releases the text of a Text value; any non-null handle will do. */
    ConfigStatus (*freeValue)(const void* handle, ConfigValue* value);
    /* 6. Stores the query flags (KEY_WRITABLE, KEY_EXISTS) of *key in *flags. */
    ConfigStatus (*queryKey)(ConfigModuleHandle module, const ConfigKey* key, int32_t* flags);
    /* 7. Stores a new iterator over the children of *key's element in *iterator; released
     * with closeChildren. CFG_NOT_FOUND when the key does not exist. */
    ConfigStatus (*openChildren)(ConfigModuleHandle module, const ConfigKey* key,
                                 ConfigIteratorHandle* iterator);
    /* 8. Moves to the next child and describes it in *entry (section, path, and contentText
     * and valueType as documented at ConfigKey); CFG_NO_MORE_CHILDREN at the end, with
     * *entry untouched. The path is a fresh allocation on every call: release it with
     * freeEntry before the next call. */
    ConfigStatus (*nextChild)(ConfigIteratorHandle iterator, ConfigKey* entry);
    /* 9. Stores 1 in *hasChildren when the child last reported has children, else 0. */
    ConfigStatus (*currentHasChildren)(ConfigIteratorHandle iterator, uint8_t* hasChildren);
    /* 10. Stores a new iterator over the children of the child last reported. */
    ConfigStatus (*openCurrentChildren)(ConfigIteratorHandle iterator,
                                        ConfigIteratorHandle* children);
    /* 11. Releases the path of an entry filled by nextChild; any non-null handle will do. */
    ConfigStatus (*freeEntry)(const void* handle, ConfigKey* entry);
    /* 12. Releases an iterator. An iterator walks the snapshot of the document it was opened
     * on, and stays usable and closable after its module was destroyed. */
    ConfigStatus (*closeChildren)(ConfigIteratorHandle iterator);
} VemraConfigModuleV1;

#define VEMRA_CONFIG_TABLE_SYMBOL "Vemra_Config_Module_V1"

extern const VemraConfigModuleV1 Vemra_Config_Module_V1;

/*
 * The second table, Vemra_Config_Module_V2, exported beside the first by the same library
 * (SONAME libvemra_config.so.1). Its first thirteen slots are the thirteen entries of
 * VemraConfigModuleV1, the same functions in the same order; the entries after them are
 * appended, and are never reordered either. Every new entry keeps conventions 1 to 7: checks
 * first, out arguments written only on success, failures reported as by V1.
 */

/* The host's report function with a context: createWithContext passes `context` back on each
 * call, with the failure's status. Called as ErrorReportFunction is (convention 6). */
typedef void (*ContextReportFunction)(void* context, ConfigStatus status, const char* message);

/* What one change of a batch does. */
#define CFG_CHANGE_SET 0    /* store `value` at the key, as setValue */
#define CFG_CHANGE_DELETE 1 /* remove the key and everything below it, as deleteKey */

/* One change of applyChanges. */
typedef struct ConfigChange {
    /* The section and key path; the other fields of the key record are not read. */
    ConfigKey key;
    /* CFG_CHANGE_SET: the value to store, Integer or Text as for setValue. Not read for
     * CFG_CHANGE_DELETE. */
    ConfigValue value;
    /* CFG_CHANGE_SET or CFG_CHANGE_DELETE. */
    int32_t operation;
} ConfigChange;

/* How a watched key changed, in ConfigKeyChange.change. */
#define CFG_KEY_ADDED 1   /* the key exists now and did not before */
#define CFG_KEY_CHANGED 2 /* the key existed before and its value is another now */
#define CFG_KEY_REMOVED 3 /* the key existed before and exists no more */

/* One change reported by nextChange. */
typedef struct ConfigKeyChange {
    /* 0 = personal, 1 = shared, as in ConfigKey. */
    uint32_t section;
    /* The key path of the key that changed, in the host's code page; newly allocated, released
     * with freeChange. */
    const char* path;
    /* The value now held, as stored in the file (UTF-8 text, newly allocated, released with
     * freeChange); null when the key was removed or holds no value. */
    const char* text;
    /* CFG_KEY_ADDED, CFG_KEY_CHANGED or CFG_KEY_REMOVED. */
    int32_t change;
    /* Text when `text` is set, else NoValue. */
    int32_t valueType;
} ConfigKeyChange;

typedef struct VemraConfigWatch* ConfigWatchHandle;

/*
 * What a stored value is. A value is the text stored for its key. That text is also an
 * integer when it is the canonical form of a 32-bit signed integer: "0", "42", "-7", with no
 * sign "+", no leading zero, no "-0", nothing around the digits and within the 32-bit range;
 * readValue sets CFG_READING_CANONICAL for it. getValue (convention of the first table) reads
 * more texts as numbers: an optional sign followed by decimal digits, saturated to the 32-bit
 * range ("007" and "+7" read 7); readValue sets CFG_READING_INTEGER for every such text, and
 * `integer` holds the number getValue gives. A host that shows or copies values shows the text
 * as an integer only where CFG_READING_CANONICAL is set, so that "007" stays "007".
 */
#define CFG_READING_INTEGER 1   /* getValue reads the text as the number in `integer` */
#define CFG_READING_CANONICAL 2 /* the text is the canonical form of `integer` */

/* A value as readValue gives it: its stored text and its integer reading together. */
typedef struct ConfigValueReading {
    /* CFG_TEXT when the key holds a value, CFG_NO_VALUE when it exists without one. */
    int32_t valueType;
    /* CFG_READING_INTEGER, with CFG_READING_CANONICAL where that holds too; else 0. */
    int32_t reading;
    /* The number when CFG_READING_INTEGER is set, else 0. */
    int32_t integer;
    /* The stored text in the host's code page, newly allocated and released with freeReading;
     * null for CFG_NO_VALUE. */
    const char* text;
} ConfigValueReading;

typedef struct VemraConfigModuleV2 {
    /* 0 to 12: the entries of VemraConfigModuleV1, in its order. */
    ConfigStatus (*create)(const char* directory, ErrorReportFunction report,
                           ConfigModuleHandle* module);
    ConfigStatus (*destroy)(ConfigModuleHandle module);
    ConfigStatus (*setValue)(ConfigModuleHandle module, const ConfigKey* key,
                             const ConfigValue* value);
    ConfigStatus (*deleteKey)(ConfigModuleHandle module, const ConfigKey* key);
    ConfigStatus (*getValue)(ConfigModuleHandle module, const ConfigKey* key, ConfigValue* value);
    ConfigStatus (*freeValue)(const void* handle, ConfigValue* value);
    ConfigStatus (*queryKey)(ConfigModuleHandle module, const ConfigKey* key, int32_t* flags);
    ConfigStatus (*openChildren)(ConfigModuleHandle module, const ConfigKey* key,
                                 ConfigIteratorHandle* iterator);
    ConfigStatus (*nextChild)(ConfigIteratorHandle iterator, ConfigKey* entry);
    ConfigStatus (*currentHasChildren)(ConfigIteratorHandle iterator, uint8_t* hasChildren);
    ConfigStatus (*openCurrentChildren)(ConfigIteratorHandle iterator,
                                        ConfigIteratorHandle* children);
    ConfigStatus (*freeEntry)(const void* handle, ConfigKey* entry);
    ConfigStatus (*closeChildren)(ConfigIteratorHandle iterator);

    /* 13. Stores a new iterator over the top-level keys of `section` (0 or 1) in *iterator:
     * the top-level elements of the section's own file in document order, then the first key
     * segment of each further file of the section ("Personal.Printing.xml" gives "Printing")
     * in name order, each key once. Its entries are those of nextChild, and every iterator
     * entry works on it; released with closeChildren. An entry describes the element that its
     * path reaches as a key through the file choice; where that key reaches none (a further
     * file that holds only deeper keys, or nothing), the entry describes the first further
     * file's element of that name, or is a key without value and children. The iterator walks
     * a snapshot taken now. CFG_NOT_FOUND when the section has no configuration file. */
    ConfigStatus (*openSection)(ConfigModuleHandle module, uint32_t section,
                                ConfigIteratorHandle* iterator);
    /* 14. Applies `count` changes all or nothing. Each change is checked as setValue or deleteKey
     * checks it, and one refused change refuses the batch before anything is written
     * (CFG_INVALID_ARGUMENT or CFG_INVALID_VALUE, or CFG_FAILED for a key without a path, with the
     * report setValue or deleteKey gives; an operation other than CFG_CHANGE_SET and
     * CFG_CHANGE_DELETE is CFG_INVALID_ARGUMENT). The changes that fall into one file are made on
     * its document and saved in one atomic replacement under one exclusive lock. The files of a
     * batch are locked in name order, and every document is changed before the first save.
     * Across files the batch is atomic too, after any crash: every file shows the whole batch or
     * none does, to every reader, whatever ends the writer (a kill at any moment, a failed
     * save, a power loss). Where the batch changes several files, each file's new content is
     * first written to a record beside it ("Personal.xml.batch"), and the record of the first
     * file in name order, written last, commits the batch; then the files are saved and the
     * records removed. A reader reads a file through its record while the batch stands
     * committed, and the next writer of any of the batch's files completes a committed batch or
     * takes back one that never committed, under the files' locks. A failure before the commit
     * reports CFG_FAILED with every file unchanged; one after it (a file that could not be
     * saved) reports CFG_FAILED with the batch standing, read through the records until the
     * next writer completes it. Records are only believed when a writer of their file could
     * have made them (owned by the module's user or by a user the file's permission bits let
     * write it, no other name, not a link, written by no one else). The changes of one key
     * take effect in the order given. A deletion of a key that does not exist changes nothing,
     * and a file that the batch does not change is not rewritten. count 0 does nothing;
     * `changes` may be null only then. */
    ConfigStatus (*applyChanges)(ConfigModuleHandle module, const ConfigChange* changes,
                                 size_t count);
    /* 15. Stores a new watch over *key's subtree (the key and every key below it; the section's
     * whole tree when the key path is empty or null) in *watch; released with closeWatch. The watch
     * takes a snapshot of what the subtree holds now; nextChange then reports the difference to it.
     * It reads the section's configuration files that the directory holds at each reading, each key
     * from the file it chooses among them, as a module created at that moment would: it follows
     * files created, replaced and deleted after its module was created. Works between processes
     * without a daemon; changes made by this module are reported too. The watch stays usable after
     * its module was destroyed, and reports its failures as the module did. It keeps of each file
     * only the subtree's key paths and value texts, and reads a changed file with one parse. */
    ConfigStatus (*openWatch)(ConfigModuleHandle module, const ConfigKey* key,
                              ConfigWatchHandle* watch);
    /* 16. Stores in *descriptor a descriptor that polls readable when something below the key may
     * have changed, and while a change is waiting; it belongs to the watch (never close or read
     * it), and stays the same for the watch's life. nextChange clears its readiness. The watch
     * learns of changes from inotify on the directory and on each file itself, so it sees a file
     * that is a symbolic link (written through the link or in its target's directory), a file
     * with several names (written through any of them) and a file written in place and kept
     * open (read once its writes pause for 50 ms, and at least every half second while they go
     * on). A write through a shared mapping (mmap) raises no inotify event: every two seconds
     * nextChange also compares the files' stamps (identity, size, modification and status-change
     * times to the nanosecond), which shows such a write within two seconds once the kernel has
     * set the file's times, as it does at the first write to a page after msync or after the
     * page was written back; a write within the same tick of the kernel's clock as the file's
     * last change leaves its stamp as it was and is not seen until the next. Where inotify is
     * absent or cannot watch the directory, or the directory is on a network file system (where
     * inotify sees only this machine's changes), the descriptor becomes readable once a second,
     * and nextChange compares the stamps, then the content of the files whose stamps changed. */
    ConfigStatus (*watchDescriptor)(ConfigWatchHandle watch, int* descriptor);
    /* 17. Stores the next change since the last call in *change: the net difference between what
     * the host was last told and what the files hold now, one key at a time in key path order (a
     * burst of saves gives its final state, never a change that did not happen; a key added and
     * removed again gives nothing). CFG_NO_MORE_CHILDREN when there is none, with *change
     * untouched. Never waits for a change; a changed file is read under its shared lock as getValue
     * reads (waiting at most half a second for a writer), and a stale handle (a file replaced on a
     * network file system's server) is looked up again as every read does. The changes one reading
     * found are all handed out before the files are read again. A file that does not parse keeps
     * the keys last read from it. When a file cannot be read, the failure is returned and reported,
     * and the descriptor becomes readable again within a second to try again: the watch stays
     * usable. The texts are released with freeChange. */
    ConfigStatus (*nextChange)(ConfigWatchHandle watch, ConfigKeyChange* change);
    /* 18. Releases the texts of a change filled by nextChange; any non-null handle will do. */
    ConfigStatus (*freeChange)(const void* handle, ConfigKeyChange* change);
    /* 19. Releases a watch and its descriptor. */
    ConfigStatus (*closeWatch)(ConfigWatchHandle watch);
    /* 20. create, with a report function that receives `context` and the status with each
     * message. */
    ConfigStatus (*createWithContext)(const char* directory, ContextReportFunction report,
                                      void* context, ConfigModuleHandle* module);
    /* 21. The name of `status` ("CFG_NOT_FOUND", ...), or "unknown status" for a code that is
     * none of them. A static text: never released. */
    const char* (*statusName)(ConfigStatus status);
    /* 22. The library's version, "major.minor.patch". A static text: never released. */
    const char* (*version)(void);
    /* 23. Reads the value at *key into *reading: the stored text and its integer reading
     * together, from one read of the key as getValue reads (see ConfigValueReading). Fails
     * as getValue fails for the key, and gives CFG_NOT_FOUND for a missing key whatever its
     * valueType: the key's defaults and valueType are not read. Released with freeReading. */
    ConfigStatus (*readValue)(ConfigModuleHandle module, const ConfigKey* key,
                              ConfigValueReading* reading);
    /* 24. Releases the text of a reading filled by readValue; any non-null handle will do. */
    ConfigStatus (*freeReading)(const void* handle, ConfigValueReading* reading);
    /* 25. The name of the own configuration file of `section` ("Personal.xml" for 0,
     * "Shared.xml" for 1), which every key of the section falls back to; null for any other
     * section. A static text: never released. */
    const char* (*sectionFileName)(uint32_t section);
    /* 26. Creates the own configuration file of `section` (0 or 1) in the module's directory,
     * holding an empty document (the XML declaration and the root element), with the
     * permissions that the umask leaves of 0666, and adds it to the module's files. Never
     * replaces or follows what the name holds, a dangling link included: CFG_FAILED, reported,
     * when it exists; a file that cannot be written whole is removed again. CFG_INVALID_ARGUMENT
     * for another section. */
    ConfigStatus (*createSectionFile)(ConfigModuleHandle module, uint32_t section);
    /* 27. createWithContext with `options`, an OR of CFG_OPTION_ flags; 0 gives the module that
     * createWithContext gives. A flag this library does not know is CFG_INVALID_ARGUMENT, with
     * nothing reported. */
    ConfigStatus (*createWithOptions)(const char* directory, ContextReportFunction report,
                                      void* context, uint32_t options, ConfigModuleHandle* module);
    /* 28. Stores in *path the path of the configuration file that *key chooses (the section's
     * own file for an empty or null key path), newly allocated and released with free(), once
     * that file reads as a configuration document: the file a key lives in, whether or not the
     * key exists. CFG_NOT_FOUND, not reported, when the file does not exist. A file that exists
     * and is no configuration document, for which the other entries give only CFG_NOT_FOUND,
     * fails with CFG_FAILED and a report that names the file and says why: "PATH is not a
     * configuration file: " followed by "it is empty", the parser's first error ("line 3,
     * column 1: ...") or "its root element is NAME". */
    ConfigStatus (*keyFile)(ConfigModuleHandle module, const ConfigKey* key, char** path);
} VemraConfigModuleV2;

/* Options of createWithOptions. CFG_OPTION_WRITE_AS_READ: the module's writes (setValue,
 * deleteKey and applyChanges, through either table) change what a read of the key finds, so
 * that every key read can be written back and removed:
 *  - setValue stores the value in the key's setting element (its path with spaces removed),
 *    or, where there is none, in the key's named value element (a "twoValuesNode" element whose
 *    "name" is the last segment as written, below the element of the rest of the path);
 *  - a key that has neither is created as a setting element, or, where its last segment cannot
 *    be an element name as written (it holds a space, which element names lose, ".", "*" or
 *    "(", or is no XML name) and the path has a parent, as a named value element, the parent's
 *    elements created as setting elements;
 *  - deleteKey removes everything a read of the key could find: every element of its path
 *    (namesakes one after the other) and every named value element of it.
 * Without it, writes follow the first table's rules: setValue of "Printing/Paper size" creates
 * "Papersize" beside a named value element of that name, and deleteKey removes only the first
 * element of the path. */
#define CFG_OPTION_WRITE_AS_READ 0x1u
/* CFG_OPTION_TRUSTED_WRITERS: for hosts whose configuration files are written only through
 * this library. Every writer of the library (with or without the option) moves a counter of
 * the file on the directory's generation page, the file ".vemra-generations" that the first
 * such module makes, around each save; a read of a cached document whose counter did not move
 * makes no system call. A change that moves no counter (a hand edit, another program, a writer
 * of another user) is seen by the first read that begins 20 ms (and one tick of the coarse
 * clock) after the module last looked at the file, 100 ms for a write through a shared
 * mapping. Where the page cannot be trusted (the directory or the page writable by another
 * user, a page not the host user's own, a network file system) or made, the module reads as
 * one made without the option. See docs/guarantees.md. */
#define CFG_OPTION_TRUSTED_WRITERS 0x2u

#define VEMRA_CONFIG_TABLE_V2_SYMBOL "Vemra_Config_Module_V2"

extern const VemraConfigModuleV2 Vemra_Config_Module_V2;

/* The records keep their natural C layout; these pin it for both pointer sizes. Before C11, a
 * file-scope array type whose size is negative when the condition fails. */
#if defined(__cplusplus)
#define VEMRA_CONFIG_STATIC_ASSERT(condition, name) static_assert(condition, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VEMRA_CONFIG_STATIC_ASSERT(condition, name) _Static_assert(condition, #name)
#else
#define VEMRA_CONFIG_STATIC_ASSERT(condition, name) \
    typedef char vemra_config_layout_##name[(condition) ? 1 : -1]
#endif

VEMRA_CONFIG_STATIC_ASSERT(offsetof(ConfigKey, section) == 0, key_section_offset);
VEMRA_CONFIG_STATIC_ASSERT(offsetof(ConfigKey, path) == sizeof(void*), key_path_offset);
VEMRA_CONFIG_STATIC_ASSERT(offsetof(ConfigKey, defaultText) == 2 * sizeof(void*),
                           key_default_text_offset);
VEMRA_CONFIG_STATIC_ASSERT(offsetof(ConfigKey, defaultInteger) == 3 * sizeof(void*),
                           key_default_integer_offset);
VEMRA_CONFIG_STATIC_ASSERT(offsetof(ConfigKey, contentText) == 4 * sizeof(void*),
                           key_content_text_offset);
VEMRA_CONFIG_STATIC_ASSERT(offsetof(ConfigKey, valueType) == 5 * sizeof(void*),
                           key_value_type_offset);
VEMRA_CONFIG_STATIC_ASSERT(sizeof(ConfigKey) == 6 * sizeof(void*), key_size);
VEMRA_CONFIG_STATIC_ASSERT(offsetof(ConfigValue, integer) == sizeof(void*), value_member_offset);
VEMRA_CONFIG_STATIC_ASSERT(sizeof(ConfigValue) == 2 * sizeof(void*), value_size);
VEMRA_CONFIG_STATIC_ASSERT(sizeof(VemraConfigModuleV1) == 13 * sizeof(void*), table_size);
VEMRA_CONFIG_STATIC_ASSERT(offsetof(ConfigChange, value) == 6 * sizeof(void*),
                           change_value_offset);
VEMRA_CONFIG_STATIC_ASSERT(offsetof(ConfigChange, operation) == 8 * sizeof(void*),
                           change_operation_offset);
VEMRA_CONFIG_STATIC_ASSERT(offsetof(ConfigKeyChange, path) == sizeof(void*),
                           key_change_path_offset);
VEMRA_CONFIG_STATIC_ASSERT(offsetof(ConfigKeyChange, text) == 2 * sizeof(void*),
                           key_change_text_offset);
VEMRA_CONFIG_STATIC_ASSERT(offsetof(ConfigKeyChange, change) == 3 * sizeof(void*),
                           key_change_change_offset);
VEMRA_CONFIG_STATIC_ASSERT(offsetof(ConfigKeyChange, valueType) == 3 * sizeof(void*) + 4,
                           key_change_value_type_offset);
VEMRA_CONFIG_STATIC_ASSERT(offsetof(VemraConfigModuleV2, closeChildren) ==
                               offsetof(VemraConfigModuleV1, closeChildren),
                           v2_begins_with_v1);
VEMRA_CONFIG_STATIC_ASSERT(offsetof(ConfigValueReading, integer) == 8, reading_integer_offset);
VEMRA_CONFIG_STATIC_ASSERT(offsetof(ConfigValueReading, text) == (sizeof(void*) == 8 ? 16 : 12),
                           reading_text_offset);
VEMRA_CONFIG_STATIC_ASSERT(sizeof(ConfigValueReading) == (sizeof(void*) == 8 ? 24 : 16),
                           reading_size);
VEMRA_CONFIG_STATIC_ASSERT(sizeof(VemraConfigModuleV2) == 29 * sizeof(void*), table_v2_size);

#undef VEMRA_CONFIG_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* VEMRA_CONFIG_H */
