// The binary image list against the loader: one "load" line per loaded image
// with the build-id as UUID and a range covering the image's code, nodes
// holding .eh_frame_hdr, framework bundle members, unload lines and nodes
// that are never reused, the 512-node limit and lookups by pc and UUID.
#include <dlfcn.h>
#include <elf.h>
#include <iconv.h>
#include <link.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/binary_images.h"
#include "crash/capture/context.h"
#include "crash/capture/setup.h"
#include "platform/foundation/json.h"
#include "platform/foundation/plist.h"
#include "platform/kernel/loader.h"
#include "platform/kernel/macho.h"
#include "platform/testing/files.h"
#include "platform/testing/reset.h"
#include "platform/testing/temp_device.h"
#include "tests/crash/context_support.h"

namespace {

namespace fs = std::filesystem;
namespace kernel = platform::kernel;
using platform::foundation::Value;

// What dl_iterate_phdr and the ELF notes say about one image.
struct ImagesTestElf {
  // Path as dl_iterate_phdr reports it; the first entry, the main program, may have an empty name.
  std::string name;
  std::uintptr_t code = 0;          // the middle of its executable segment
  std::uintptr_t eh_frame_hdr = 0;  // PT_GNU_EH_FRAME
  // 32 lowercase hex digits, or empty when the image has no GNU build-id note.
  std::string build_id_hex;         // first 16 bytes
};

// Collects one entry per object in dl_iterate_phdr order, whose first entry is the main program.
// Tests use that first entry's build-id as the executable's UUID.
std::vector<ImagesTestElf> images_test_elves() {
  std::vector<ImagesTestElf> out;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        ImagesTestElf elf;
        elf.name = info->dlpi_name ? info->dlpi_name : "";
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          // dlpi_addr is the load bias; adding p_vaddr gives the segment's address in this
          // process.
          const std::uintptr_t at = info->dlpi_addr + ph.p_vaddr;
          // Only the first executable PT_LOAD is used, and its midpoint is a pc that surely lies
          // inside the image's code.
          if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && elf.code == 0) elf.code = at + ph.p_memsz / 2;
          if (ph.p_type == PT_GNU_EH_FRAME) elf.eh_frame_hdr = at;
          // Stops scanning notes once a build-id has been found, so a later note segment cannot
          // overwrite it.
          if (ph.p_type == PT_NOTE && elf.build_id_hex.empty()) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(at);
            std::size_t off = 0;
            // Note entries are padded to the segment's alignment, taken as 8 when p_align says so
            // and as 4 otherwise.
            const std::size_t align = ph.p_align == 8 ? 8 : 4;
            // Rounds up to the alignment: with align 4, a size of 3 becomes 4 and 4 stays 4; with
            // align 8, 20 becomes 24.
            auto pad = [align](std::size_t n) { return (n + align - 1) & ~(align - 1); };
            // Each note starts with a 12-byte header of name size, descriptor size and type; a
            // shorter remainder ends the scan.
            while (off + 12 <= ph.p_memsz) {
              std::uint32_t namesz, descsz, type;
              std::memcpy(&namesz, p + off, 4);
              std::memcpy(&descsz, p + off + 4, 4);
              std::memcpy(&type, p + off + 8, 4);
              // The descriptor begins after the header and the padded name, so "GNU" plus its NUL
              // (namesz 4) puts it at off+16.
              const std::size_t desc = off + 12 + pad(namesz);
              // namesz 4 with "GNU" and its NUL marks a GNU note; the other notes are stepped
              // over.
              if (type == NT_GNU_BUILD_ID && namesz == 4 && std::memcmp(p + off + 12, "GNU", 4) == 0) {
                static const char digits[] = "0123456789abcdef";
                for (std::size_t k = 0; k < 16; ++k) {
                  // Keeps the first 16 bytes: a 20-byte SHA-1 build-id is cut to 16, and a shorter
                  // one is padded with zero bytes. Both give exactly 32 hex digits, as the UUID
                  // test asserts.
                  const std::uint8_t b = k < descsz ? p[desc + k] : 0;
                  // High nibble first, so the byte 0xa5 is written as "a5".
                  elf.build_id_hex += digits[b >> 4];
                  elf.build_id_hex += digits[b & 15];
                }
                break;
              }
              // Steps past the padded descriptor to the next note header.
              off = desc + pad(descsz);
            }
          }
        }
        // Every object is recorded, even one without a code segment or build-id, so that front()
        // stays the main program.
        static_cast<std::vector<ImagesTestElf>*>(data)->push_back(elf);
        // Returning 0 keeps dl_iterate_phdr going through all objects.
        return 0;
      },
      &out);
  return out;
}

// Each test boots a temporary device, initialises the crash context on its report folder and waits
// until the image queue has caught up. TearDown resets the context and the test platform so that
// tests do not see each other's state.
class BinaryImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.boot());
    reports_ = device_.root() / "report";
    fs::create_directories(reports_);
    config_.rootPath = root_.c_str();
    // rootPath points into root_, so the fixture (and thus root_) must outlive the context until
    // TearDown resets it.
    ASSERT_TRUE(crash::CLSContextInitialize(&config_));
    ASSERT_TRUE(crash_test::wait_for_context_initialized());
    // Lets the image lines queued during initialisation be written before the test looks at nodes
    // or files.
    settle();
  }
  void TearDown() override {
    crash::CLSContextResetForTesting();
    platform::testing::reset();
  }
  // Runs an empty block through the binary-image queue's sync, so that work queued before it has
  // been reached before a file is read.
  void settle() { crash::CLSContextBinaryImageQueue()->sync([] {}); }

  // The record lines of one section.
  std::vector<Value> lines(const std::string& section) {
    // Settles first so that lines queued by a preceding dlopen or dlclose are in the file.
    settle();
    std::vector<Value> out;
    auto all = crash::CLSFileReadSections((reports_ / "binary_images.clsrecord").c_str(), false);
    if (!all) return out;
    for (const Value& line : *all) {
      // Keeps only dictionary lines holding `section`, and returns the inner value, not the whole
      // line.
      if (line.dict() && line.dict()->contains(section)) out.push_back(line[section]);
    }
    return out;
  }

  std::string sdk_log() { return platform::testing::read_file(reports_ / "sdk.log"); }

  // Declared before root_, which is built from device_.root(); member order makes device_ exist
  // first.
  platform::testing::TempDevice device_{"crash-images"};
  fs::path reports_;
  std::string root_ = (device_.root() / "report").string();
  crash::CLSContextInitConfig config_;
};

TEST_F(BinaryImagesTest, EveryLoadedImageHasALoadLineAndANode) {
  const auto loads = lines("load");
  const auto elves = images_test_elves();
  ASSERT_FALSE(elves.empty());
  // The empty entry stands for the main program; the others are matched by a substring of the
  // loader's path.
  const std::vector<std::string> wanted = {"", "linux-vdso", "libc.so", "ld-linux", "libstdc++"};
  for (const std::string& want : wanted) {
    const ImagesTestElf* elf = nullptr;
    for (const auto& e : elves) {
      // For the empty entry the first element is picked by address, since its name need not be
      // empty or unique.
      if (want.empty() ? &e == &elves.front() : e.name.find(want) != std::string::npos) {
        elf = &e;
        break;
      }
    }
    ASSERT_NE(elf, nullptr) << want;
    ASSERT_NE(elf->code, 0u) << want;
    const Value* line = nullptr;
    for (const Value& load : loads) {
      const auto base = static_cast<std::uintptr_t>(*load["base"].as_int());
      const auto size = static_cast<std::uintptr_t>(*load["size"].as_int());
      // A load line matches when the image's code pc falls in [base, base+size); the last matching
      // line wins.
      if (base <= elf->code && elf->code < base + size) line = &load;
    }
    ASSERT_NE(line, nullptr) << want;
    // Images without a build-id note skip the UUID comparison.
    if (!elf->build_id_hex.empty()) {
      EXPECT_EQ(*(*line)["uuid"].string(), elf->build_id_hex) << want;
    }
    crash::CLSBinaryImageRuntimeNode node{};
    ASSERT_TRUE(crash::CLSBinaryImageSafeFindImageForAddress(elf->code, &node)) << want;
    EXPECT_EQ(node.baseAddress, static_cast<std::uintptr_t>(*(*line)["base"].as_int())) << want;
    EXPECT_EQ(node.ehFrameHdr, elf->eh_frame_hdr) << want;
    // Nodes are expected to carry an eh_frame pointer but no unwind-info or crash-info pointer.
    EXPECT_NE(node.ehFrame, 0u) << want;
    EXPECT_EQ(node.unwindInfo, 0u) << want;
    EXPECT_EQ(node.crashInfo, 0u) << want;
    // The end of the range is outside.
    EXPECT_FALSE(crash::CLSBinaryImageSafeFindImageForAddress(node.baseAddress + node.size, &node) &&
                 node.baseAddress == static_cast<std::uintptr_t>(*(*line)["base"].as_int()))
        << want;
  }
  // Address 0 must not be found, and the null output pointer must not be written.
  EXPECT_FALSE(crash::CLSBinaryImageSafeFindImageForAddress(0, nullptr));
}

TEST_F(BinaryImagesTest, FrameworkLoadAddsBundleMembersAndUnloadKeepsTheBase) {
  const fs::path framework = device_.root() / "Foo.framework";
  fs::create_directories(framework);
  // The image is copied to Foo.framework/Foo so that the Info.plist next to it is read as its
  // bundle.
  fs::copy_file(CRASH_FRAMEWORK_MODULE, framework / "Foo");
  // These plist keys become the bundle_id, build_version and display_version fields of the load
  // line.
  platform::foundation::Dict info{{"CFBundleIdentifier", "com.example.foo"},
                                  {"CFBundleVersion", "77"},
                                  {"CFBundleShortVersionString", "7.7"},
                                  {"CFBundleExecutable", "Foo"}};
  auto plist = platform::foundation::plist::serialize(Value(info), platform::foundation::plist::Format::xml);
  ASSERT_TRUE(plist);
  ASSERT_TRUE(platform::testing::write_file(framework / "Info.plist", *plist));
  void* handle = kernel::dlopen((framework / "Foo").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto* answer = reinterpret_cast<int (*)()>(::dlsym(handle, "crash_framework_module_answer"));
  ASSERT_NE(answer, nullptr);
  // A function inside the opened module, used as a pc that only that image covers.
  const auto pc = reinterpret_cast<std::uintptr_t>(answer);
  crash::CLSBinaryImageRuntimeNode node{};
  ASSERT_TRUE(crash::CLSBinaryImageSafeFindImageForAddress(pc, &node));
  const std::uintptr_t base = node.baseAddress;
  const Value* load = nullptr;
  const auto loads = lines("load");
  for (const Value& l : loads) {
    // The load line is picked by path; its base must equal the base of the node that the pc lookup
    // found.
    if (l["path"].string() && l["path"].string()->find("Foo.framework/Foo") != std::string::npos) load = &l;
  }
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(*(*load)["bundle_id"].string(), "com.example.foo");
  EXPECT_EQ(*(*load)["build_version"].string(), "77");
  EXPECT_EQ(*(*load)["display_version"].string(), "7.7");
  EXPECT_EQ(static_cast<std::uintptr_t>(*(*load)["base"].as_int()), base);

  // dlclose returns 0 on success; the unload line and the node change follow from it.
  ASSERT_EQ(kernel::dlclose(handle), 0);
  const auto unloads = lines("unload");
  ASSERT_EQ(unloads.size(), 1u);
  EXPECT_THAT(*unloads[0]["path"].string(), ::testing::HasSubstr("Foo.framework/Foo"));
  // Unload lines carry the path but no bundle fields.
  EXPECT_FALSE(unloads[0].dict()->contains("bundle_id"));
  EXPECT_FALSE(crash::CLSBinaryImageSafeFindImageForAddress(pc, &node));
  const crash::CLSBinaryImageRuntimeNode* kept = nullptr;
  // After unload, the node for that base stays in the table with size and ehFrameHdr cleared.
  // Lookups therefore stop matching it, but it is not freed for reuse.
  for (const auto& n : crash::_clsContext.writable->binaryImageNodes) {
    if (n.baseAddress == base) kept = &n;
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->size, 0u);
  EXPECT_EQ(kept->ehFrameHdr, 0u);

  // Loaded again: a new node, the old one stays as it is.
  handle = kernel::dlopen((framework / "Foo").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  auto* again = reinterpret_cast<int (*)()>(::dlsym(handle, "crash_framework_module_answer"));
  ASSERT_TRUE(crash::CLSBinaryImageSafeFindImageForAddress(reinterpret_cast<std::uintptr_t>(again), &node));
  int with_base = 0;
  // Counts nodes with the reloaded image's base; if the loader reuses the old address, the kept
  // node also counts.
  for (const auto& n : crash::_clsContext.writable->binaryImageNodes) with_base += n.baseAddress == node.baseAddress;
  EXPECT_EQ(kept->size, 0u);
  // The reload adds exactly one load line to those read before the unload.
  EXPECT_EQ(lines("load").size(), loads.size() + 1);
  kernel::dlclose(handle);
  // At least one node, because the new base may or may not equal the kept one.
  EXPECT_GE(with_base, 1);
}

TEST_F(BinaryImagesTest, ModulesLoadedByTheCLibraryAppearAfterTheRefresh) {
  // In glibc, iconv_open loads a gconv module such as IBM037.so through the C library's own
  // loading. The image_count call that follows is what this test expects to bring that module into
  // the load lines.
  iconv_t cd = ::iconv_open("UTF-8", "IBM037");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  (void)kernel::image_count();
  bool found = false;
  for (const Value& load : lines("load")) {
    found = found || (load["path"].string() && load["path"].string()->find("IBM037.so") != std::string::npos);
  }
  EXPECT_TRUE(found);
  ::iconv_close(cd);
}

// A synthetic 64-bit header with one "__TEXT" segment at `base`.
struct ImagesTestFakeHeader {
  // Only a Mach-O 64-bit header and one segment command; the callback reads the image from this
  // memory.
  kernel::macho::Header64 header;
  kernel::macho::SegmentCommand64 text;
};

// Fills the node table up to its 512 slots and adds one image more. That last image must still get
// a load line but no node, and lookups must not find it.
TEST_F(BinaryImagesTest, The513thImageIsRecordedButNotTracked) {
  std::size_t used = 0;
  // A node counts as used when its base is nonzero.
  for (const auto& n : crash::_clsContext.writable->binaryImageNodes) used += n.baseAddress != 0;
  ASSERT_LT(used, 512u);
  // For example, with 20 nodes in use this makes 493 fakes: 492 fill the table and the 493rd
  // overflows it.
  const std::size_t fakes = 512 - used + 1;
  // Sized once before the loop and never grown, so each &h passed to the callback stays valid for
  // the whole test.
  std::vector<ImagesTestFakeHeader> headers(fakes);
  std::vector<std::string> paths(fakes);
  for (std::size_t i = 0; i < fakes; ++i) {
    ImagesTestFakeHeader& h = headers[i];
    std::memset(&h, 0, sizeof h);
    h.header.magic = kernel::macho::kMagic64;
    h.header.cputype = kernel::macho::kCpuTypeX86_64;
    h.header.filetype = kernel::macho::kFileTypeDylib;
    h.header.ncmds = 1;
    h.header.sizeofcmds = sizeof h.text;
    h.text.cmd = kernel::macho::kLcSegment64;
    h.text.cmdsize = sizeof h.text;
    // Seven bytes copy "__TEXT" with its terminating NUL into segname.
    std::memcpy(h.text.segname, "__TEXT", 7);
    // Fakes are 64 KiB apart with 4 KiB of text each, so the address ranges never overlap.
    h.text.vmaddr = 0x7e0000000000ull + i * 0x10000;
    h.text.vmsize = 0x1000;
    paths[i] = "/fake/image" + std::to_string(i);
    crash::CLSBinaryImageAddedCallback(kernel::Image{paths[i].c_str(), &h, 0});
  }
  // The overflow is logged with the image's address, whose leading hex digits come from this
  // test's fake range.
  EXPECT_THAT(sdk_log(), ::testing::HasSubstr("] Error: Unable to track a loaded node 0x7e"));
  bool last_line = false;
  for (const Value& load : lines("load")) last_line = last_line || *load["path"].string() == paths.back();
  EXPECT_TRUE(last_line);
  crash::CLSBinaryImageRuntimeNode node{};
  // Index fakes-2 is the last fake that got a node; base+5 lies inside its 0x1000 range.
  EXPECT_TRUE(crash::CLSBinaryImageSafeFindImageForAddress(0x7e0000000000ull + (fakes - 2) * 0x10000 + 5, &node));
  // Index fakes-1 overflowed, so the same offset into its range must not be found.
  EXPECT_FALSE(crash::CLSBinaryImageSafeFindImageForAddress(0x7e0000000000ull + (fakes - 1) * 0x10000 + 5, &node));
}

TEST_F(BinaryImagesTest, FindImageForUUIDComparesAll33Bytes) {
  crash::CLSBinaryImageDetails details{};
  // A null UUID fails and is logged as null input.
  EXPECT_FALSE(crash::CLSBinaryImageFindImageForUUID(nullptr, &details));
  EXPECT_THAT(sdk_log(), ::testing::HasSubstr("] null input\n"));
  const std::string uuid = images_test_elves().front().build_id_hex;
  // 32 hex digits plus the terminator is the 33 bytes that the test name refers to.
  ASSERT_EQ(uuid.size(), 32u);
  ASSERT_TRUE(crash::CLSBinaryImageFindImageForUUID(uuid.c_str(), &details));
  EXPECT_EQ(details.header, kernel::image_at(0)->macho_header);
  // One character more or one less must both fail, so the match is neither a prefix match nor a
  // partial one.
  EXPECT_FALSE(crash::CLSBinaryImageFindImageForUUID((uuid + "0").c_str(), &details));
  EXPECT_FALSE(crash::CLSBinaryImageFindImageForUUID(uuid.substr(0, 31).c_str(), &details));
}

TEST_F(BinaryImagesTest, ExecutableMetadataNamesTheMainImage) {
  const auto lines_of = platform::testing::read_file(reports_ / "metadata.clsrecord");
  std::istringstream in(lines_of);
  std::vector<std::string> metadata;
  for (std::string line; std::getline(in, line);) metadata.push_back(line);
  // The metadata file holds four lines, and the fourth is the JSON line with the executable.
  ASSERT_EQ(metadata.size(), 4u);
  auto parsed = platform::foundation::json::parse(metadata[3]);
  ASSERT_TRUE(parsed);
  const Value& executable = (*parsed)["executable"];
  EXPECT_EQ(*executable["architecture"].string(), "x86_64");
  EXPECT_EQ(*executable["uuid"].string(), images_test_elves().front().build_id_hex);
  EXPECT_EQ(*executable["minimum_sdk_version"].string(), "13.5.0");
  EXPECT_EQ(*executable["built_sdk_version"].string(), "13.5.0");
  // A function of this test binary must lie inside the executable's recorded [base, base+size)
  // range.
  const auto fn = reinterpret_cast<std::uintptr_t>(&images_test_elves);
  const auto base = static_cast<std::uintptr_t>(*executable["base"].as_int());
  EXPECT_LE(base, fn);
  EXPECT_LT(fn, base + static_cast<std::uintptr_t>(*executable["size"].as_int()));
}

}  // namespace
