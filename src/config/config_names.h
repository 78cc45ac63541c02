// The fixed names of the configuration file format.
#pragma once

namespace ConfigNames {

// The root element of every configuration file and the first name of every element path.
inline constexpr char rootElement[] = "daxo_vemrakit";
// An element that stands for the key named by its "name" attribute; read, never written.
inline constexpr char namedValueElement[] = "twoValuesNode";
inline constexpr char nameAttribute[] = "name";
inline constexpr char valueAttribute[] = "value";

inline constexpr char personalSection[] = "Personal";
inline constexpr char sharedSection[] = "Shared";
inline constexpr char fileExtension[] = ".xml";

}  // namespace ConfigNames
