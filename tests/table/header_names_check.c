/* A host whose own names are those of the bare value types: it hides them and uses the
 * prefixed names. Compiled as strict C99, and as C++ with the C++ interface. */
#define VEMRA_CONFIG_NO_BARE_VALUE_TYPES
#ifdef __cplusplus
#include "vemra_config.hpp"
#else
#include "vemra_config.h"
#endif

enum HostShape { Any, Integer, Text, NoValue };

int vemraHostShapeOf(const ConfigValue* value);

int vemraHostShapeOf(const ConfigValue* value) {
    switch (value->type) {
        case CFG_INTEGER:
            return Integer;
        case CFG_TEXT:
            return Text;
        case CFG_NO_VALUE:
            return NoValue;
        case CFG_ANY:
        default:
            return Any;
    }
}
