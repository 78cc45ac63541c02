// A directory seen through a file system whose client caches what it knows of files: a FUSE
// view (bindfs) of a sandbox, whose kernel side answers a file's status from attributes cached
// for 30 s, as an NFS client does for seconds. Changes made in the sandbox beside the view
// stand for another machine's; the module over the view must see each at its next operation.
// The NFS clients themselves are tested by scripts/test-nfs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "harness/host_library.h"
#include "harness/sandbox.h"

namespace {

using vemra_test::Module;
using vemra_test::Sandbox;

const char* const fixture =
    "<?xml version=\"1.0\"?>\n"
    "<daxo_vemrakit><General><Language value=\"de\"/><Size value=\"1\"/></General>"
    "</daxo_vemrakit>\n";

// `directory` mounted at `mountPoint` through bindfs with long attribute and name caches, for
// the life of the object.
class CachingView {
  public:
    CachingView(const std::string& directory, const std::string& mountPoint)
        : mountPoint_(mountPoint) {
        const std::string command = "bindfs -o attr_timeout=30,entry_timeout=30 '" + directory +
                                    "' '" + mountPoint + "' >/dev/null 2>&1";
        mounted_ = std::system(command.c_str()) == 0;
    }
    CachingView(const CachingView&) = delete;
    CachingView& operator=(const CachingView&) = delete;
    ~CachingView() {
        if (mounted_) {
            std::system(("umount '" + mountPoint_ + "' >/dev/null 2>&1").c_str());
        }
    }

    bool mounted() const { return mounted_; }

  private:
    std::string mountPoint_;
    bool mounted_ = false;
};

class NetworkFileSystem : public testing::Test {
  protected:
    void SetUp() override {
        files_.write("Personal.xml", fixture);
        if (!view_.mounted()) {
            GTEST_SKIP() << "no FUSE view here (bindfs missing, or no FUSE for this user)";
        }
    }

    Sandbox files_;
    Sandbox mountPoint_;
    CachingView view_{files_.path(), mountPoint_.path()};
};

TEST_F(NetworkFileSystem, ModuleKeptOpenSeesAChangeMadeElsewhereAtItsNextRead) {
    Module reader(mountPoint_.path());
    // The first status query after a parse goes to the file system anyway (the parse changed
    // the access time); later ones are answered from the cache.
    ASSERT_EQ(reader.getText("General/Language"), "de");
    ASSERT_EQ(reader.getText("General/Language"), "de");
    {
        Module elsewhere(files_.path());
        ASSERT_EQ(elsewhere.setText("General/Language", "fr"), CFG_OK);
    }
    EXPECT_EQ(reader.getText("General/Language"), "fr");
}

TEST_F(NetworkFileSystem, WriterKeepsAChangeMadeElsewhereSinceItLastRead) {
    Module writer(mountPoint_.path());
    ASSERT_EQ(writer.getInteger("General/Size"), 1);
    ASSERT_EQ(writer.getInteger("General/Size"), 1);
    {
        Module elsewhere(files_.path());
        ASSERT_EQ(elsewhere.setText("General/Language", "fr"), CFG_OK);
    }
    ASSERT_EQ(writer.setInteger("General/Size", 2), CFG_OK);

    Module fresh(files_.path());
    EXPECT_EQ(fresh.getText("General/Language"), "fr");
    EXPECT_EQ(fresh.getInteger("General/Size"), 2);
}

}  // namespace
