/*
 * vemra_config.h - the C interface of the vemra-config configuration module.
 *
 * Conventions:
 *
 *  1. The library exports one symbol, the constant entry table Vemra_Config_Module_V1.
 *     Load the library with dlopen, look the table up with dlsym and call through it.
 *     The slots of the table are never reordered; new entries are only ever appended.
 *  2. Every entry returns a ConfigStatus. CFG_OK means success; the codes with the top bit
 *     set are failures. An entry writes its out arguments only when it succeeds.
 *  3. Handles are opaque. A module handle comes from create and goes back to destroy; an
 *     iterator handle comes from openChildren or openCurrentChildren and goes back to
 *     closeChildren. Entries check handles only for null.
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
 *     be used on distinct threads at the same time. Modules in this and other processes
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

#define CFG_OK ((ConfigStatus)0x00000000u)
/* nextChild: the iterator has no further child. Not a failure. */
#define CFG_NO_MORE_CHILDREN ((ConfigStatus)0x02010000u)
/* Any failure not covered by the codes below: input/output, file system, conversion, memory. */
#define CFG_FAILED ((ConfigStatus)0x80000000u)
/* The configuration directory, file or key does not exist. Never reported by message. */
#define CFG_NOT_FOUND ((ConfigStatus)0x82010000u)
/* Access to an element was refused. */
#define CFG_ACCESS_DENIED ((ConfigStatus)0x82020000u)
/* A null handle, record or out pointer, or a key or value the module refuses. */
#define CFG_INVALID_ARGUMENT ((ConfigStatus)0x83030000u)
/* setValue only: a null handle, key or value record, or a value of type Any. */
#define CFG_INVALID_VALUE ((ConfigStatus)0x84000000u)

/* Query flags written by queryKey. */
#define KEY_WRITABLE 1 /* the key's configuration file can be opened for writing */
#define KEY_EXISTS 2   /* the key's element exists */

/* The type of a value. */
typedef enum ValueType {
    Any = 0,     /* getValue: an integer when the stored text is one, else text */
    Integer = 1, /* a 32-bit signed integer */
    Text = 2,    /* NUL-terminated text in the host's code page */
    NoValue = 3  /* the key exists without a value */
} ValueType;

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
    union {
        int32_t integer;  /* type Integer */
        const char* text; /* type Text; from getValue, released with freeValue */
    };
} ConfigValue;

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

/* The records keep their natural C layout; these pin it for both pointer sizes. */
#if defined(__cplusplus)
#define VEMRA_CONFIG_STATIC_ASSERT(condition, name) static_assert(condition, #name)
#else
#define VEMRA_CONFIG_STATIC_ASSERT(condition, name) _Static_assert(condition, #name)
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

#undef VEMRA_CONFIG_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* VEMRA_CONFIG_H */
