// Image changes and segments: callbacks announce every loaded image at once
// and then each change on the thread that caused it; unloaded entries stay
// (marked); "__TEXT" covers the code and carries the real .eh_frame and
// .eh_frame_hdr; "__DATA" has no "__crash_info".
#include <dlfcn.h>
#include <elf.h>
#include <iconv.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/loader.h"
#include "platform/kernel/macho.h"
#include "platform/testing/reset.h"

namespace {

namespace kernel = platform::kernel;

// Record of every callback call. The mutex is needed because callbacks run on whichever thread
// loads or unloads. threads keeps the calling thread of each added and removed call in order.
// removed_entries keeps the Image pointers so a test can check they stay valid after unload.
struct ImageEventsSeen {
  std::mutex mutex;
  std::vector<std::string> added, removed;
  std::vector<std::thread::id> threads;
  std::vector<const kernel::Image*> removed_entries;
};
// The callbacks are plain function pointers with no context argument, so they reach the fixture's
// record through this global. It is valid only between SetUp and TearDown.
ImageEventsSeen* g_image_events_seen = nullptr;

void image_events_added(const kernel::Image& image) {
  std::lock_guard lock(g_image_events_seen->mutex);
  // A null path is stored as an empty string, so count_added can search every entry.
  g_image_events_seen->added.push_back(image.path ? image.path : "");
  g_image_events_seen->threads.push_back(std::this_thread::get_id());
}
void image_events_removed(const kernel::Image& image) {
  std::lock_guard lock(g_image_events_seen->mutex);
  g_image_events_seen->removed.push_back(image.path ? image.path : "");
  g_image_events_seen->removed_entries.push_back(&image);
  g_image_events_seen->threads.push_back(std::this_thread::get_id());
}

class ImageEventsTest : public ::testing::Test {
 protected:
  void SetUp() override { g_image_events_seen = &seen_; }
  void TearDown() override {
    platform::testing::reset();
    g_image_events_seen = nullptr;
  }
  // Counts added paths that contain the needle as a substring, since callbacks report the full
  // loaded path.
  std::size_t count_added(const std::string& needle) {
    std::lock_guard lock(seen_.mutex);
    std::size_t n = 0;
    for (const auto& p : seen_.added) n += p.find(needle) != std::string::npos;
    return n;
  }
  ImageEventsSeen seen_;
};

// The main program's PT_GNU_EH_FRAME address.
std::uintptr_t image_events_main_eh_frame_hdr() {
  std::uintptr_t found = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          // p_vaddr is relative to the load base, so dlpi_addr is added to get the runtime address
          // of the frame header.
          if (info->dlpi_phdr[i].p_type == PT_GNU_EH_FRAME) {
            *static_cast<std::uintptr_t*>(out) = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
          }
        }
        return 1;  // the main program only
      },
      &found);
  return found;
}

int image_events_local_function() { return 7; }

TEST_F(ImageEventsTest, MainTextSegmentCoversCodeAndCarriesTheFrameSections) {
  const kernel::Image* main = kernel::image_at(0);
  ASSERT_NE(main, nullptr);
  kernel::SectionInfo text{}, eh_frame_hdr{}, eh_frame{}, code{};
  ASSERT_TRUE(kernel::find_segment(main->macho_header, "__TEXT", &text));
  const auto fn = reinterpret_cast<std::uintptr_t>(&image_events_local_function);
  // Segment addresses in the header are unslid; adding the image's slide gives the range the code
  // actually occupies.
  const std::uintptr_t base = text.address + static_cast<std::uintptr_t>(main->slide);
  EXPECT_LE(base, fn);
  EXPECT_LT(fn, base + text.size);
  ASSERT_TRUE(kernel::find_section(main->macho_header, "__TEXT", "__text", &code));
  EXPECT_LE(code.address + static_cast<std::uintptr_t>(main->slide), fn);
  EXPECT_LT(fn, code.address + static_cast<std::uintptr_t>(main->slide) + code.size);
  ASSERT_TRUE(kernel::find_section(main->macho_header, "__TEXT", "__eh_frame_hdr", &eh_frame_hdr));
  // The slid section address must equal the ELF PT_GNU_EH_FRAME address, so __eh_frame_hdr points
  // at the real header rather than a copy.
  EXPECT_EQ(eh_frame_hdr.address + static_cast<std::uintptr_t>(main->slide), image_events_main_eh_frame_hdr());
  ASSERT_TRUE(kernel::find_section(main->macho_header, "__TEXT", "__eh_frame", &eh_frame));
  // .eh_frame begins with a CIE: a length, then the CIE id 0.
  const auto* cie = reinterpret_cast<const std::uint32_t*>(eh_frame.address + static_cast<std::uintptr_t>(main->slide));
  EXPECT_GT(cie[0], 0u);
  EXPECT_EQ(cie[1], 0u);
  kernel::SectionInfo data{}, crash_info{};
  EXPECT_TRUE(kernel::find_segment(main->macho_header, "__DATA", &data));
  EXPECT_FALSE(kernel::find_section(main->macho_header, "__DATA", "__crash_info", &crash_info));
  EXPECT_FALSE(kernel::find_section(main->macho_header, "__TEXT", "__unwind_info", &crash_info));
  // A null header gives false instead of a lookup.
  EXPECT_FALSE(kernel::find_section(nullptr, "__TEXT", "__text", &crash_info));
}

TEST_F(ImageEventsTest, CallbacksAnnounceLoadedImagesThenChangesOnTheCallingThread) {
  kernel::add_image_callbacks(&image_events_added, &image_events_removed);
  {
    std::lock_guard lock(seen_.mutex);
    // Registering calls added once for every image already loaded, so the counts match. threads is
    // then cleared, so only the load and close below are recorded.
    EXPECT_EQ(seen_.added.size(), kernel::image_count());
    seen_.threads.clear();
  }
  const std::size_t before = kernel::image_count();
  void* handle = nullptr;
  // Loading and closing on separate threads lets the test check that each callback runs on the
  // thread that caused the change.
  std::thread loader([&] { handle = kernel::dlopen(IMAGE_EVENTS_MODULE, RTLD_NOW | RTLD_LOCAL); });
  const std::thread::id loader_id = loader.get_id();
  loader.join();
  ASSERT_NE(handle, nullptr) << ::dlerror();
  EXPECT_EQ(count_added("platform_kernel_test_module"), 1u);
  EXPECT_EQ(kernel::image_count(), before + 1);
  std::thread closer([&] { EXPECT_EQ(kernel::dlclose(handle), 0); });
  const std::thread::id closer_id = closer.get_id();
  closer.join();
  std::lock_guard lock(seen_.mutex);
  ASSERT_EQ(seen_.removed.size(), 1u);
  EXPECT_NE(seen_.removed[0].find("platform_kernel_test_module"), std::string::npos);
  ASSERT_EQ(seen_.threads.size(), 2u);
  EXPECT_EQ(seen_.threads[0], loader_id);
  EXPECT_EQ(seen_.threads[1], closer_id);
  // The entry stays, marked, and its pointer stays valid.
  EXPECT_EQ(kernel::image_count(), before + 1);
  const kernel::Image* entry = seen_.removed_entries[0];
  EXPECT_TRUE(entry->unloaded);
  // The unloaded entry keeps its index, so image_at(before) still returns the same pointer.
  EXPECT_EQ(kernel::image_at(before), entry);
}

TEST_F(ImageEventsTest, ModulesTheCLibraryLoadsItselfShowAfterARefresh) {
  kernel::add_image_callbacks(&image_events_added, &image_events_removed);
  // iconv_open makes the C library load a conversion module on its own, without kernel::dlopen, so
  // the module is reported only after the next image_count refresh.
  iconv_t cd = ::iconv_open("UTF-8", "IBM037");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  (void)kernel::image_count();  // the refresh
  EXPECT_EQ(count_added("IBM037.so"), 1u);
  ::iconv_close(cd);
  (void)kernel::image_count();
}

// The crash-time walk of the dynamic linker's list sees a module opened by a
// plain dlopen, with the span, frame header and build-id the image list gives
// it once refreshed.
TEST_F(ImageEventsTest, SafeWalkOfTheLinkerListSeesAPlainDlopenAsTheListDoes) {
  struct Found {
    std::vector<kernel::LoadedObject> objects;
    std::vector<std::string> paths;
  } found;
  // found is cleared on each walk so the second walk's results do not mix with the first. The
  // return value is the number of objects visited.
  auto walk = [&found] {
    found = {};
    return kernel::safe_enumerate_loaded_objects(
        [](const kernel::LoadedObject& object, void* raw) {
          auto* out = static_cast<Found*>(raw);
          out->objects.push_back(object);
          out->paths.emplace_back(object.path);
        },
        &found);
  };
  EXPECT_GE(walk(), 2u);  // at least the C library and the linker
  // A plain ::dlopen bypasses kernel::dlopen, so the image list learns of the module only when
  // image_count refreshes it.
  void* handle = ::dlopen(IMAGE_EVENTS_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  walk();
  const kernel::LoadedObject* module = nullptr;
  for (std::size_t i = 0; i < found.objects.size(); ++i) {
    if (found.paths[i] == IMAGE_EVENTS_MODULE) module = &found.objects[i];
  }
  ASSERT_NE(module, nullptr);
  // The image list after a refresh describes the same object.
  const kernel::Image* listed = nullptr;
  for (std::size_t i = 0; i < kernel::image_count(); ++i) {
    const kernel::Image* image = kernel::image_at(i);
    // Unloaded entries stay in the list, so an older entry with the same path is skipped.
    if (image->path && std::string(image->path) == IMAGE_EVENTS_MODULE && !image->unloaded) listed = image;
  }
  ASSERT_NE(listed, nullptr);
  kernel::SectionInfo text{}, hdr{};
  ASSERT_TRUE(kernel::find_segment(listed->macho_header, "__TEXT", &text));
  EXPECT_EQ(module->slide, listed->slide);
  // The walk's text_base must equal the slid __TEXT address the image list gives for the same
  // object.
  EXPECT_EQ(module->text_base, text.address + static_cast<std::uint64_t>(listed->slide));
  EXPECT_EQ(module->text_size, text.size);
  ASSERT_TRUE(kernel::find_section(listed->macho_header, "__TEXT", "__eh_frame_hdr", &hdr));
  EXPECT_EQ(module->eh_frame_hdr, hdr.address + static_cast<std::uint64_t>(listed->slide));
  EXPECT_TRUE(module->has_uuid);
  ::dlclose(handle);
  (void)kernel::image_count();
}

TEST_F(ImageEventsTest, RegisteringTheSamePairTwiceAnnouncesAgainButDoesNotDoubleEvents) {
  kernel::add_image_callbacks(&image_events_added, &image_events_removed);
  // The second registration of the same pair repeats the initial announcement, but a single load
  // below must still produce only one added call for the module.
  kernel::add_image_callbacks(&image_events_added, &image_events_removed);
  void* handle = kernel::dlopen(IMAGE_EVENTS_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(count_added("platform_kernel_test_module"), 1u);
  kernel::dlclose(handle);
}

}  // namespace
