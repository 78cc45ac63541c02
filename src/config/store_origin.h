// The origin that exceptions raised by the configuration store carry: the unit, revision and
// line that a report names. Hosts have long matched reports by these lines, so each stays
// what it always was; each is named here once, after the failure it marks.
#pragma once

#include "support/exception.h"

namespace OriginLine {

// A section other than 0 and 1.
inline constexpr int illegalSection = 88;
// setValue: the key has no path; a text value without text; a value type it cannot store;
// the file's lock not obtained in time (batches too).
inline constexpr int setValueWithoutPath = 134;
inline constexpr int textValueMissing = 150;
inline constexpr int unsupportedValueType = 152;
inline constexpr int setValueLock = 157;
// deleteKey: the key has no path; the file's lock not obtained in time.
inline constexpr int deleteKeyWithoutPath = 178;
inline constexpr int deleteKeyLock = 182;
// getValue: the key has no path; the file's lock not obtained in time.
inline constexpr int getValueWithoutPath = 195;
inline constexpr int getValueLock = 199;
// queryKey: the key has no path, or the file's lock not obtained in time.
inline constexpr int queryKey = 225;
// openChildren: the key has no path, or the file's lock not obtained in time; its key does
// not exist.
inline constexpr int openChildren = 265;
inline constexpr int keyDoesNotExist = 270;
// A configuration file that is not indexed for the key, or that could not be saved.
inline constexpr int fileNotSaved = 284;
// A configuration file that could not be read or parsed.
inline constexpr int fileNotOpened = 307;
// An element path that cannot be created: a name the file cannot hold, or another root.
inline constexpr int illegalKeyPath = 349;
// getValue of a missing key: the default text is missing, or there is no default.
inline constexpr int defaultTextMissing = 405;
inline constexpr int missingKey = 411;
// The configuration directory does not exist.
inline constexpr int directoryMissing = 495;
// openSection: the section has no file; a file's lock not obtained in time.
inline constexpr int sectionWithoutFiles = 515;
inline constexpr int openSectionLock = 520;
// A batch change of an operation other than set and delete.
inline constexpr int unsupportedChange = 530;
// A watch's read of a file whose lock was not obtained in time.
inline constexpr int watchLock = 560;
// A section's own file that cannot be created.
inline constexpr int sectionFileNotCreated = 600;

}  // namespace OriginLine

inline DAXO::ExceptionOrigin storeOrigin(int line) {
    return DAXO::ExceptionOrigin("ConfigModule.cpp", "$Revision: 1.4 $", line);
}
