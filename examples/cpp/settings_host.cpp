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
        // A relative directory is taken from the working directory.
        vemra::Config config(argv[1]);
        const vemra::Settings personal = config.settings(vemra::Section::personal);
        const std::string language = personal.value_or("General/Language", "en-GB");
        const int top = personal.value_or("Printing/Margins/Top", 10);
        std::printf("language %s, top margin %d\n", language.c_str(), top);

        const int runs = personal.value_or("General/Runs", 0) + 1;
        personal.change().set("General/Runs", runs).set("General/LastHost", "C++").apply();
        std::printf("run %d\n", runs);

        printTree(personal.children("Printing"), 0);
    } catch (const std::exception& error) {  // every vemra::Error is one too
        std::fprintf(stderr, "settings_host: %s\n", error.what());
        return 1;
    }
    return 0;
}
