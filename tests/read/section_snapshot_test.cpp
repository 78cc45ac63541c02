// A section walk is one snapshot: while another process applies batch after batch, every walk
// shows the keys of one batch, never some from before a batch and some from after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "harness/child_process.h"
#include "harness/host_library.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::ChildProcess;
using vemra_test::makeKey;
using vemra_test::Module;
using vemra_test::Sandbox;
using vemra_test::tableV2;

std::string configText(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<daxo_vemrakit>" + body +
           "</daxo_vemrakit>\n";
}

// Two top-level keys of the section, each holding one child named after the batch that made
// it ("Generation7"): a walk is consistent when both show the same generation.
struct Layout {
    const char* name;
    const char* first;
    const char* second;
    std::vector<std::pair<const char*, std::string>> files;
};

const std::vector<Layout> layouts = {
    {"two keys of one file",
     "First",
     "Second",
     {{"Personal.xml",
       configText("<First><Generation0/></First><Second><Generation0/></Second>")}}},
    {"a key of the section's file and one of a further file",
     "First",
     "Printing",
     {{"Personal.xml", configText("<First><Generation0/></First>")},
      {"Personal.Printing.xml", configText("<Printing><Generation0/></Printing>")}}},
};

// The batch that moves both keys from generation `from` to `from + 1`.
class Step {
  public:
    Step(const Layout& layout, int from) {
        for (const char* key : {layout.first, layout.second}) {
            paths_.push_back(std::string(key) + "/Generation" + std::to_string(from + 1));
            paths_.push_back(std::string(key) + "/Generation" + std::to_string(from));
        }
        for (size_t i = 0; i < paths_.size(); ++i) {
            ConfigChange change{};
            change.key = makeKey(paths_[i].c_str());
            change.operation = i % 2 == 0 ? CFG_CHANGE_SET : CFG_CHANGE_DELETE;
            change.value.type = NoValue;
            changes_.push_back(change);
        }
    }
    ConfigStatus apply(ConfigModuleHandle module) const {
        return tableV2().applyChanges(module, changes_.data(), changes_.size());
    }

  private:
    std::vector<std::string> paths_;
    std::vector<ConfigChange> changes_;
};

// The generation the walk's entry `path` shows through its one child, or -1.
int generationBelow(ConfigIteratorHandle iterator) {
    ConfigIteratorHandle children = nullptr;
    if (tableV2().openCurrentChildren(iterator, &children) != CFG_OK) {
        return -1;
    }
    int generation = -1;
    ConfigKey entry{};
    while (tableV2().nextChild(children, &entry) == CFG_OK) {
        const std::string path = entry.path;
        const std::string::size_type at = path.find("/Generation");
        if (at != std::string::npos) {
            generation = std::stoi(path.substr(at + std::string("/Generation").size()));
        }
        tableV2().freeEntry(children, &entry);
        entry = ConfigKey{};
    }
    tableV2().closeChildren(children);
    return generation;
}

// One walk of section 0: the generations of the layout's two keys as it shows them.
std::pair<int, int> walkGenerations(Module& module, const Layout& layout) {
    ConfigIteratorHandle iterator = nullptr;
    if (tableV2().openSection(module.handle(), 0, &iterator) != CFG_OK) {
        return {-2, -2};
    }
    std::pair<int, int> generations{-1, -1};
    ConfigKey entry{};
    while (tableV2().nextChild(iterator, &entry) == CFG_OK) {
        const std::string path = entry.path;
        tableV2().freeEntry(iterator, &entry);
        entry = ConfigKey{};
        if (path == layout.first) {
            generations.first = generationBelow(iterator);
        } else if (path == layout.second) {
            generations.second = generationBelow(iterator);
        }
    }
    tableV2().closeChildren(iterator);
    return generations;
}

constexpr int batches = 400;

TEST(SectionSnapshot, EveryWalkShowsOneBatchUnderASteadyBatchLoad) {
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        Sandbox sandbox;
        for (const auto& [name, text] : layout.files) {
            sandbox.write(name, text);
        }
        ChildProcess writer([&] {
            Module module(sandbox.path());
            for (int generation = 0; generation < batches; ++generation) {
                if (Step(layout, generation).apply(module.handle()) != CFG_OK) {
                    return 1;
                }
            }
            return 0;
        });
        Module walker(sandbox.path());
        int walks = 0;
        int mixed = 0;
        int failed = 0;
        // Walks until a walk shows the last batch; the bound only guards against a writer gone.
        for (int last = 0; last < batches && walks < 200000;) {
            const auto [first, second] = walkGenerations(walker, layout);
            ++walks;
            if (first < 0 || second < 0) {
                // A walk that fails (on a busy machine, a batch may hold a lock past the time
                // limit) shows nothing.
                ++failed;
            } else if (first != second) {
                if (++mixed <= 3) {
                    ADD_FAILURE() << "one walk showed generations " << first << " and " << second;
                }
            }
            last = std::max(first, second);
            if (failed > batches) {
                break;
            }
        }
        EXPECT_EQ(writer.wait(), 0);
        std::printf("[ %s ] mixed walks: %d of %d under %d batches (%d walks failed)\n",
                    layout.name, mixed, walks, batches, failed);
        EXPECT_EQ(mixed, 0);
        EXPECT_LT(failed, walks) << "no walk went through";
    }
}

}  // namespace
