// A small host of the C++ interface: reads a few settings, counts its runs in one batch and
// prints the printing settings as a tree.
//
//   settings_host DIRECTORY
#include <cstdio>
#include <exception>
#include <string>

#include "vemra_config.hpp"

namespace {

void printTree(vemra::Children children, int depth) {
    for (const vemra::Entry& entry : children) {
        std::printf("%*s%.*s\n", 2 * depth, "", static_cast<int>(entry.name().size()),
                    entry.name().data());
        printTree(entry.children(), depth + 1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    try {
        vemra::Config config(argv[1]);
        const auto personal = vemra::Section::personal;
        const std::string language = config.value_or(personal, "General/Language", "en-GB");
        const int top = config.value_or(personal, "Printing/Margins/Top", 10);
        std::printf("language %s, top margin %d\n", language.c_str(), top);

        const int runs = config.value_or(personal, "General/Runs", 0) + 1;
        config.change(personal).set("General/Runs", runs).set("General/LastHost", "C++").apply();
        std::printf("run %d\n", runs);

        printTree(config.children(personal, "Printing"), 0);
    } catch (const vemra::Error& error) {
        std::fprintf(stderr, "settings_host: %s\n", error.what());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "settings_host: %s\n", error.what());
        return 1;
    }
    return 0;
}
