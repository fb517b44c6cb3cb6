// The icon renderer and the resource cache: scaled icons per variant, what
// gives nothing, icons kept and dropped per pairing, keys that could name
// another file.

#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/resources/icon_renderer.h"
#include "platform/resources/resource_cache.h"

namespace platform::resources {
namespace {

namespace fs = std::filesystem;
using Bytes = Value::Bytes;

class ResourcesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("resources-test-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string app(const std::string &name, const std::string &info, int iconEdge, const std::string &iconName) {
        const fs::path folder = dir_ / name;
        fs::create_directories(folder);
        std::ofstream(folder / "Info.plist") << info;
        if (iconEdge > 0) {
            cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, iconEdge, iconEdge / 2);
            cairo_t *cr = cairo_create(s);
            cairo_set_source_rgb(cr, 1, 0, 0);
            cairo_paint(cr);
            cairo_destroy(cr);
            cairo_surface_write_to_png(s, (folder / iconName).c_str());
            cairo_surface_destroy(s);
        }
        return folder;
    }

    static std::string plist(const std::string &entries) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>com.example.app</string>" +
               entries + "</dict></plist>\n";
    }

    static std::pair<int, int> pngSize(const Bytes &png) {
        struct Cursor {
            const Bytes *b;
            size_t at = 0;
        } c{&png};
        cairo_surface_t *s = cairo_image_surface_create_from_png_stream(
            [](void *closure, unsigned char *data, unsigned int length) {
                auto *k = static_cast<Cursor *>(closure);
                if (k->b->size() - k->at < length) return CAIRO_STATUS_READ_ERROR;
                std::copy_n(k->b->data() + k->at, length, data);
                k->at += length;
                return CAIRO_STATUS_SUCCESS;
            },
            &c);
        std::pair<int, int> size{cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)};
        cairo_surface_destroy(s);
        return size;
    }

    fs::path dir_;
};

TEST_F(ResourcesTest, RendersTheBundleIconAtTheVariantsSize) {
    const std::string plain = app("Plain.app", plist(""), 64, "Icon.png");
    const std::string named = app("Named.app", plist("<key>CFBundleIconFile</key><string>Face.png</string>"), 30,
                                  "Face.png");
    for (int32_t variant : {0, 38, 40}) {
        SCOPED_TRACE(variant);
        const int edge = *iconVariantSize(variant);
        for (const auto &folder : {plain, named}) {
            auto png = renderIcon(folder, variant);
            ASSERT_TRUE(png.has_value());
            EXPECT_EQ(pngSize(*png), std::make_pair(edge, edge));
        }
    }
}

TEST_F(ResourcesTest, NothingForAnUnknownVariantNoIconOrNoPng) {
    const std::string plain = app("Plain.app", plist(""), 64, "Icon.png");
    const std::string bare = app("Bare.app", plist(""), 0, "");
    const std::string broken = app("Broken.app", plist(""), 0, "");
    std::ofstream(fs::path(broken) / "Icon.png") << "not a png";
    const std::string escaping = app("Escaping.app", plist("<key>CFBundleIconFile</key><string>../Plain.app/Icon.png</string>"), 0, "");
    EXPECT_FALSE(iconVariantSize(9999).has_value());
    EXPECT_FALSE(renderIcon(plain, 9999).has_value());
    EXPECT_FALSE(renderIcon(bare, 0).has_value());
    EXPECT_FALSE(renderIcon(broken, 0).has_value());
    EXPECT_FALSE(renderIcon(escaping, 0).has_value());
    EXPECT_FALSE(renderIcon((dir_ / "Missing.app").string(), 0).has_value());
}

TEST_F(ResourcesTest, CacheKeepsIconsPerVariantBundleAndPairing) {
    const std::string one = (dir_ / "pairing-1/").string(), two = (dir_ / "pairing-2/").string();
    const Bytes a = {1, 2, 3}, b = {4, 5};
    EXPECT_FALSE(cachedIcon(38, "com.example.a", one).has_value());
    ASSERT_TRUE(storeIcon(38, "com.example.a", one, a));
    ASSERT_TRUE(storeIcon(39, "com.example.a", one, b));
    ASSERT_TRUE(storeIcon(38, "com.example.a", two, b));
    EXPECT_EQ(cachedIcon(38, "com.example.a", one), a);
    EXPECT_EQ(cachedIcon(39, "com.example.a", one), b);
    EXPECT_EQ(cachedIcon(38, "com.example.a", two), b);
    EXPECT_FALSE(cachedIcon(38, "com.example.b", one).has_value());

    ASSERT_TRUE(storeIcon(38, "com.example.a", one, b));  // replaced whole
    EXPECT_EQ(cachedIcon(38, "com.example.a", one), b);

    dropPairing(one);
    EXPECT_FALSE(cachedIcon(38, "com.example.a", one).has_value());
    EXPECT_FALSE(cachedIcon(39, "com.example.a", one).has_value());
    EXPECT_EQ(cachedIcon(38, "com.example.a", two), b);
    EXPECT_TRUE(fs::exists(dir_ / "pairing-1"));  // only the cache goes
}

// Threads storing one icon together each write it whole: every store
// succeeds and what is read is one of theirs, byte for byte.
TEST_F(ResourcesTest, IconsStoredTogetherAreEachWrittenWhole) {
    const std::string store = (dir_ / "pairing-1/").string();
    std::vector<Bytes> icons;
    for (int t = 0; t < 6; ++t) icons.push_back(Bytes(64 * 1024 + t * 4096, static_cast<uint8_t>(t + 1)));
    std::atomic<int> failures{0}, torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (!storeIcon(38, "com.example.a", store, icons[t])) ++failures;
                auto read = cachedIcon(38, "com.example.a", store);
                if (!read || std::find(icons.begin(), icons.end(), *read) == icons.end()) ++torn;
            }
        });
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    size_t entries = 0;
    for (const auto &entry : fs::directory_iterator(dir_ / "pairing-1" / kResourceCacheFolderName / "38")) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);  // no temporary file left beside it
}

TEST_F(ResourcesTest, KeysThatCouldNameAnotherFileAreRefused) {
    const std::string store = (dir_ / "pairing/").string();
    std::ofstream(dir_ / "secret") << "x";
    for (const std::string &id : std::vector<std::string>{"", ".", "..", "../../secret", "a/b", ".hidden", std::string(256, 'a'),
                                 std::string("a\0b", 3)}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(storeIcon(0, id, store, Bytes{1}));
        EXPECT_FALSE(cachedIcon(0, id, store).has_value());
    }
    EXPECT_FALSE(storeIcon(0, "com.example.a", "", Bytes{1}));
    // A link planted in the cache is not followed.
    fs::create_directories(dir_ / "pairing" / kResourceCacheFolderName / "0");
    fs::create_symlink(dir_ / "secret", dir_ / "pairing" / kResourceCacheFolderName / "0" / "com.example.link");
    EXPECT_FALSE(cachedIcon(0, "com.example.link", store).has_value());
}

}  // namespace
}  // namespace platform::resources
