// Report symbolication: the resolver over a fixture image list of this very
// test binary (its real UUID, recorded at another base), the demangling
// rules, the thread-array operations, and a real crash of crash_child
// processed by crash_child itself.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/binary_images.h"
#include "crash/reports/internal_report.h"
#include "crash/reports/process_report.h"
#include "crash/reports/symbol_resolver.h"
#include "platform/foundation/console.h"
#include "platform/foundation/json.h"
#include "platform/kernel/loader.h"
#include "platform/testing/files.h"
#include "testing/harness/appsim_process.h"

// Two exported C++ functions back to back: the second starts right where
// the first ends, so a return address at its start lies in the first. Then
// a third, two unnamed bytes after it (a return address there follows a
// call that ended the third), the third's cold clone and a static function
// (both local symbols, in the full symbol table only).
asm(R"(
  .pushsection .text
  .globl _ZN20crash_symbol_fixture5firstEv
  .type _ZN20crash_symbol_fixture5firstEv, @function
_ZN20crash_symbol_fixture5firstEv:
  nop
  nop
  nop
  nop
  ret
  .size _ZN20crash_symbol_fixture5firstEv, .-_ZN20crash_symbol_fixture5firstEv
  .globl _ZN20crash_symbol_fixture6secondEv
  .type _ZN20crash_symbol_fixture6secondEv, @function
_ZN20crash_symbol_fixture6secondEv:
  nop
  nop
  nop
  ret
  .size _ZN20crash_symbol_fixture6secondEv, .-_ZN20crash_symbol_fixture6secondEv
  .globl _ZN20crash_symbol_fixture5thirdEv
  .type _ZN20crash_symbol_fixture5thirdEv, @function
_ZN20crash_symbol_fixture5thirdEv:
  nop
  nop
  nop
  nop
  .size _ZN20crash_symbol_fixture5thirdEv, .-_ZN20crash_symbol_fixture5thirdEv
  nop
  nop
  .type _ZN20crash_symbol_fixture5thirdEv.cold, @function
_ZN20crash_symbol_fixture5thirdEv.cold:
  nop
  nop
  nop
  nop
  ret
  .size _ZN20crash_symbol_fixture5thirdEv.cold, .-_ZN20crash_symbol_fixture5thirdEv.cold
  .type crash_symbol_fixture_local, @function
crash_symbol_fixture_local:
  nop
  nop
  ret
  .size crash_symbol_fixture_local, .-crash_symbol_fixture_local
  .popsection
)");

namespace crash_symbol_fixture {
// These mangled names are the assembly symbols defined above, so taking the functions' addresses
// yields the fixture bytes in this binary.
void first();
void second();
void third();
}  // namespace crash_symbol_fixture

namespace {

namespace fs = std::filesystem;
using crash::CLSDemangleOperation;
using crash::CLSProcessReportOperation;
using crash::CLSStackFrame;
using crash::CLSSymbolResolver;
using crash::CLSThreadArray;
using platform::foundation::Value;

// The difference between this process's addresses and those of the pretended crashed run. The
// image list records this binary at its base plus this shift, so a crashed-run address minus the
// shift lands on the same byte here.
constexpr std::uint64_t kSymbolicationShift = 0x10000000;
// A UUID that no image loaded in this process is given; it is listed in the image list only as an
// image that is not loaded here.
constexpr const char* kSymbolicationGoneUuid = "ffeeddccbbaa99887766554433221100";

std::uintptr_t symbolication_address(void (*function)()) { return reinterpret_cast<std::uintptr_t>(function); }

class SymbolicationTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder and collects the log lines. The loaded images are then
  // searched for the one whose base up to base plus size holds first().
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "symbolication-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    platform::foundation::console::set_log_sink([this](std::string_view line) { lines_.emplace_back(line); });
    // This binary: the image holding the fixture functions.
    const std::uintptr_t first = symbolication_address(&crash_symbol_fixture::first);
    // Walks the loaded images until image_at returns null. Images whose details cannot be filled
    // in are skipped.
    for (std::size_t i = 0; const platform::kernel::Image* image = platform::kernel::image_at(i); ++i) {
      crash::CLSBinaryImageDetails details{};
      if (!crash::CLSBinaryImageFillInImageDetails(image->macho_header, image->slide, &details)) continue;
      const std::uintptr_t base = details.node.baseAddress;
      if (first >= base && first - base < details.node.size) {
        self_ = details;
        break;
      }
    }
    // The image list and fillInImageDetails match images by UUID, so this binary must have one.
    ASSERT_TRUE(self_.hasUUID);
  }
  void TearDown() override {
    platform::foundation::console::set_log_sink(nullptr);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Where an address of this process lay in the fixture's crashed run.
  static std::uint64_t crashed(std::uintptr_t address) { return address + kSymbolicationShift; }

  // The crashed run's image list: this binary at a shifted base, an image
  // not loaded here, and lines to skip.
  fs::path imageList() {
    // Of these lines, only loads with a numeric base and size are kept: the one without a path at
    // 512, the gone image at 4096 and this binary at its shifted base. The null base, the text
    // base, the cut-off line and the unload are all dropped.
    const fs::path path = root_ / "binary_images.clsrecord";
    std::ofstream out(path, std::ios::binary);
    out << "{\"load\":{\"path\":\"/var/App.app/Gone.framework/Gone\",\"uuid\":\"" << kSymbolicationGoneUuid
        << "\",\"base\":4096,\"size\":4096}}\n"
        << "{\"load\":{\"path\":\"/var/App.app/App\",\"uuid\":\"" << self_.uuidString
        << "\",\"base\":" << crashed(self_.node.baseAddress) << ",\"size\":" << self_.node.size << "}}\n"
        << "{\"load\":{\"path\":\"/x/NoBase\",\"uuid\":\"00\",\"base\":null,\"size\":16}}\n"
        << "{\"load\":{\"path\":\"/x/TextBase\",\"uuid\":\"00\",\"base\":\"1\",\"size\":16}}\n"
        << "{\"load\":{\"path\":\"/x/Broken\",\"uu\n"
        << "{\"unload\":{\"path\":\"/x/Unloaded\",\"uuid\":\"00\",\"base\":8192,\"size\":16}}\n"
        << "{\"load\":{\"uuid\":\"" << kSymbolicationGoneUuid << "\",\"base\":512,\"size\":256}}\n";
    return path;
  }

  std::shared_ptr<CLSSymbolResolver> resolver() {
    auto made = std::make_shared<CLSSymbolResolver>();
    EXPECT_TRUE(made->loadBinaryImagesFromFile(imageList().string()));
    return made;
  }

  fs::path root_;
  std::vector<std::string> lines_;
  crash::CLSBinaryImageDetails self_{};
};

TEST_F(SymbolicationTest, ImageListKeepsLoadsWithBaseAndSizeSortedByBase) {
  CLSSymbolResolver resolver;
  // An empty path is refused without a log line. A missing file and a file with no image record
  // are each logged once.
  EXPECT_FALSE(resolver.loadBinaryImagesFromFile(""));
  EXPECT_FALSE(resolver.loadBinaryImagesFromFile((root_ / "missing.clsrecord").string()));
  std::ofstream(root_ / "empty.clsrecord") << "not a record\n";
  EXPECT_FALSE(resolver.loadBinaryImagesFromFile((root_ / "empty.clsrecord").string()));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "[Divavozovid:Crash:SymbolResolver] failed to read binary image file " +
                            (root_ / "missing.clsrecord").string(),
                        "[Divavozovid:Crash:SymbolResolver] failed to read binary image file " +
                            (root_ / "empty.clsrecord").string()}));

  ASSERT_TRUE(resolver.loadBinaryImagesFromFile(imageList().string()));
  const auto& images = resolver.binaryImages();
  // The three images come out sorted by base, so the pathless load at 512 is first even though it
  // is written last.
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].base, 512u);
  EXPECT_EQ(images[0].path, std::nullopt);
  EXPECT_EQ(images[1].base, 4096u);
  EXPECT_EQ(images[1].path, "/var/App.app/Gone.framework/Gone");
  EXPECT_EQ(images[2].base, crashed(self_.node.baseAddress));
  EXPECT_EQ(images[2].uuid, std::string(self_.uuidString));

  // base <= pc < base + size, the first in base order.
  EXPECT_EQ(resolver.loadedBinaryImageForPC(511), nullptr);
  EXPECT_EQ(resolver.loadedBinaryImageForPC(512), &images[0]);
  EXPECT_EQ(resolver.loadedBinaryImageForPC(767), &images[0]);
  EXPECT_EQ(resolver.loadedBinaryImageForPC(768), nullptr);
  EXPECT_EQ(resolver.loadedBinaryImageForPC(8191), &images[1]);
  EXPECT_EQ(resolver.loadedBinaryImageForPC(8192), nullptr);

  crash::CLSBinaryImageDetails details{};
  // Found by UUID among the images loaded here, so the base is this process's real one, not the
  // shifted one. The gone UUID and a missing UUID both fail.
  EXPECT_TRUE(resolver.fillInImageDetails(&details, std::string(self_.uuidString)));
  EXPECT_EQ(details.node.baseAddress, self_.node.baseAddress);
  EXPECT_FALSE(resolver.fillInImageDetails(&details, std::string(kSymbolicationGoneUuid)));
  EXPECT_FALSE(resolver.fillInImageDetails(&details, std::nullopt));
}

TEST_F(SymbolicationTest, FramesAreNamedThroughTheLoadedImage) {
  const auto made = resolver();
  const std::uintptr_t first = symbolication_address(&crash_symbol_fixture::first);
  const std::uintptr_t second = symbolication_address(&crash_symbol_fixture::second);
  // Each of first's four nops and its ret is one byte, so second begins five bytes after first.
  ASSERT_EQ(second, first + 5);
  struct Case {
    const char* name;
    std::uint64_t address;
    bool named;
    std::optional<std::string> symbol;
    std::uint64_t offset;
    std::optional<std::string> library;
  };
  // Addresses are written as the crashed run saw them. 4096 plus 100 lies in the listed image that
  // is not loaded here, so it stays unnamed with no library, like 100 and 0, which lie in no
  // image.
  const std::vector<Case> cases = {
      {"inside", crashed(second + 1), true, "_ZN20crash_symbol_fixture6secondEv", 1, "App"},
      {"at a start: the caller", crashed(second), true, "_ZN20crash_symbol_fixture5firstEv", 3, "App"},
      {"the first byte of the first", crashed(first + 2), true, "_ZN20crash_symbol_fixture5firstEv", 2, "App"},
      {"image not loaded here", 4096 + 100, false, std::nullopt, 0, std::nullopt},
      {"no image", 100, false, std::nullopt, 0, std::nullopt},
      {"address 0", 0, false, std::nullopt, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    CLSStackFrame frame = CLSStackFrame::stackFrameWithAddress(c.address);
    // updateStackFrame returns whether it named the frame. At this step symbol and rawSymbol both
    // hold the mangled name, and frameForAddress gives the same name and offset for a new frame.
    EXPECT_EQ(made->updateStackFrame(frame), c.named) << c.name;
    EXPECT_EQ(frame.address, c.address) << c.name;
    EXPECT_EQ(frame.symbol, c.symbol) << c.name;
    EXPECT_EQ(frame.rawSymbol, c.symbol) << c.name;
    EXPECT_EQ(frame.offset, c.offset) << c.name;
    EXPECT_EQ(frame.library, c.library) << c.name;
    const CLSStackFrame made_frame = made->frameForAddress(c.address);
    EXPECT_EQ(made_frame.symbol, c.symbol) << c.name;
    EXPECT_EQ(made_frame.offset, c.offset) << c.name;
  }
}

// Addresses without an exported name: the bytes right after a function
// belong to it (a call that ended it returns there), and a cold clone or a
// static function is named from the binary's full symbol table, a clone
// after its function.
TEST_F(SymbolicationTest, FramesWithoutAnExportedNameAreNamedFromTheSymbolTable) {
  const auto made = resolver();
  const std::uintptr_t third = symbolication_address(&crash_symbol_fixture::third);
  // third's four nops plus the two unnamed nops put the cold clone six bytes after third. The
  // clone's four nops and ret put the static function five bytes after that.
  const std::uintptr_t cold = third + 6;
  const std::uintptr_t local = cold + 5;
  struct Case {
    const char* name;
    std::uint64_t address;
    std::string symbol;
    std::uint64_t offset;
  };
  const std::vector<Case> cases = {
      {"right after a function", crashed(third + 4), "_ZN20crash_symbol_fixture5thirdEv", 2},
      {"the next unnamed byte", crashed(third + 5), "_ZN20crash_symbol_fixture5thirdEv", 3},
      {"inside a cold clone", crashed(cold + 2), "_ZN20crash_symbol_fixture5thirdEv", 2},
      {"at a cold clone's start", crashed(cold), "_ZN20crash_symbol_fixture5thirdEv", 0},
      {"inside a static function", crashed(local + 1), "crash_symbol_fixture_local", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CLSStackFrame frame = CLSStackFrame::stackFrameWithAddress(c.address);
    EXPECT_TRUE(made->updateStackFrame(frame));
    EXPECT_EQ(frame.symbol, c.symbol);
    EXPECT_EQ(frame.rawSymbol, c.symbol);
    EXPECT_EQ(frame.offset, c.offset);
    EXPECT_EQ(frame.library, "App");
  }
}

// Only an Itanium-mangled name starting with _Z, or such a name with one extra leading underscore
// ending in a block-invoke suffix, demangles. Every other input, including an empty name and no
// name, gives nothing.
TEST(CrashDemangleTest, CppAndBlockInvokeNamesOnly) {
  struct Case {
    std::optional<std::string> symbol;
    std::optional<std::string> demangled;
  };
  const std::vector<Case> cases = {
      {"_ZN20crash_symbol_fixture5firstEv", "crash_symbol_fixture::first()"},
      {"_ZNSt6vectorIiSaIiEE9push_backERKi", "std::vector<int, std::allocator<int> >::push_back(int const&)"},
      {"__ZN20crash_symbol_fixture5firstEv_block_invoke", "crash_symbol_fixture::first()_block_invoke"},
      {"__ZN20crash_symbol_fixture5firstEv_block_invoke_2", "crash_symbol_fixture::first()_block_invoke_2"},
      // The last "_block_invoke" splits the name.
      {"__Z1fv_block_invoke_block_invoke", std::nullopt},
      {"__Z1fv_block_invoke", "f()_block_invoke"},
      {"__Z1_block_invoke", std::nullopt},  // found before position 5
      {"__Z1fv", std::nullopt},             // no suffix
      {"__Zqq_block_invoke", std::nullopt},  // does not demangle
      {"_Zqq", std::nullopt},
      {"_Z", std::nullopt},
      {"main", std::nullopt},
      {"$s4main3FooV3baryyF", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CLSDemangleOperation::demangleSymbol(c.symbol), c.demangled) << c.symbol.value_or("(null)");
  }
  // demangleCppSymbol takes the plain mangled name directly, with no block-invoke splitting.
  EXPECT_EQ(CLSDemangleOperation::demangleCppSymbol("_Z1fv"), "f()");
  // A name longer than the first try's room comes out whole.
  std::string parameters = "int";
  // One "int" for each of the 1000 'i' codes, joined with commas, as the demangler prints the
  // parameter list.
  for (int i = 1; i < 1000; ++i) parameters += ", int";
  EXPECT_EQ(CLSDemangleOperation::demangleSymbol("_Z1f" + std::string(1000, 'i')), "f(" + parameters + ")");
}

TEST_F(SymbolicationTest, ThreadArrayFromTheFirstThreadsSection) {
  const fs::path path = root_ / "signal.clsrecord";
  // Only the first complete threads section is read: the cut-off line is skipped and the later
  // section holding 99 is ignored. Within a thread, addresses up to 2 to the 63rd are kept, while
  // 2 to the 64th, the text "4", -5 and null are dropped. A thread without a stacktrace, and the
  // number 7, each give an empty thread.
  std::ofstream(path, std::ios::binary)
      << "{\"signal\":{\"number\":11,\"time\":5}}\n"
      << "{\"threads\":[{\"stack\n"
      << "{\"threads\":[{\"registers\":{},\"stacktrace\":[1,2,9223372036854775808,18446744073709551616]},{\"registers\":{}},"
         "{\"stacktrace\":[3,\"4\",-5,null,6]},7]}\n"
      << "{\"threads\":[{\"stacktrace\":[99]}]}\n";
  const auto threads = CLSProcessReportOperation::threadArrayFromFile(path.string());
  ASSERT_TRUE(threads);
  ASSERT_EQ(threads->size(), 4u);
  std::vector<std::vector<std::uint64_t>> addresses;
  for (const auto& thread : *threads) {
    addresses.emplace_back();
    for (const auto& frame : thread) {
      addresses.back().push_back(frame.address);
      EXPECT_EQ(frame.symbol, std::nullopt);
    }
  }
  EXPECT_EQ(addresses, (std::vector<std::vector<std::uint64_t>>{{1, 2, 9223372036854775808ull}, {}, {3, 6}, {}}));

  // A threads value that is not an array gives no result, as does a missing file.
  std::ofstream(root_ / "none.clsrecord") << "{\"signal\":{}}\n{\"threads\":{}}\n";
  EXPECT_EQ(CLSProcessReportOperation::threadArrayFromFile((root_ / "none.clsrecord").string()), std::nullopt);
  EXPECT_EQ(CLSProcessReportOperation::threadArrayFromFile((root_ / "missing.clsrecord").string()), std::nullopt);
}

// Cancels its operation after a given number of frames.
class SymbolicationCancellingResolver : public CLSSymbolResolver {
 public:
  // Marks every frame it is given and cancels the operation on the frame whose count reaches
  // cancelAfter.
  bool updateStackFrame(CLSStackFrame& frame) override {
    frame.symbol = "seen";
    if (++seen == cancelAfter) operation.lock()->cancel();
    return true;
  }
  int seen = 0;
  int cancelAfter = 0;
  // Weak, and set only once the operation exists, since the operation is built with this resolver.
  std::weak_ptr<platform::dispatch::Operation> operation;
};

TEST(CrashThreadArrayTest, CancellingSkipsTheRestOfEachThread) {
  auto threads = std::make_shared<CLSThreadArray>();
  for (std::uint64_t t = 0; t < 3; ++t) {
    threads->emplace_back();
    // Three threads of three frames each, at t times 10 plus f: 1 to 3, 11 to 13 and 21 to 23.
    for (std::uint64_t f = 1; f <= 3; ++f) threads->back().push_back(CLSStackFrame::stackFrameWithAddress(t * 10 + f));
  }
  auto resolver = std::make_shared<SymbolicationCancellingResolver>();
  resolver->cancelAfter = 2;
  auto operation = std::make_shared<crash::CLSSymbolicationOperation>(threads, resolver);
  resolver->operation = operation;
  operation->start();
  std::vector<std::uint64_t> seen;
  for (const auto& thread : *threads) {
    for (const auto& frame : thread) {
      if (frame.symbol) seen.push_back(frame.address);
    }
  }
  // Two frames of the first thread, then the first frame of each other.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 11, 21}));
  // Cancelling after two calls still lets the first frame of each remaining thread through, so
  // four frames are named in all: 1, 2, 11 and 21.
  EXPECT_EQ(resolver->seen, 4);
}

TEST_F(SymbolicationTest, ProcessingWritesTheSymbolicatedThreadsBesideTheCrashFile) {
  const std::uintptr_t second = symbolication_address(&crash_symbol_fixture::second);
  std::ofstream(root_ / "metadata.clsrecord") << "{\"identity\":{\"session_id\":\"S\"}}\n";
  imageList();
  // The frames are second plus 1, second itself, 4196 inside the image not loaded here, and 0. The
  // second thread has no stacktrace.
  std::ofstream(root_ / "signal.clsrecord")
      << "{\"signal\":{\"number\":11,\"time\":5}}\n"
      << "{\"threads\":[{\"stacktrace\":[" << crashed(second + 1) << "," << crashed(second) << ",4196,0]},"
      << "{\"crashed\":true}]}\n";
  std::ofstream(root_ / "exception.clsrecord") << "{\"exception\":{\"time\":5}}\n";
  const auto report = crash::CLSInternalReport::reportWithPath(root_.string());
  ASSERT_NE(report, nullptr);
  // Named frames carry the demangled name plus the mangled one as raw_symbol. Unnamed frames have
  // a null symbol, offset 0, a null library and no raw_symbol key. A thread without frames is
  // written as an empty array.
  const std::string expected =
      "{\"threads\":[[{\"symbol\":\"crash_symbol_fixture::second()\",\"raw_symbol\":"
      "\"_ZN20crash_symbol_fixture6secondEv\",\"offset\":1,\"library\":\"App\"},"
      "{\"symbol\":\"crash_symbol_fixture::first()\",\"raw_symbol\":\"_ZN20crash_symbol_fixture5firstEv\","
      "\"offset\":3,\"library\":\"App\"},"
      "{\"symbol\":null,\"offset\":0,\"library\":null},{\"symbol\":null,\"offset\":0,\"library\":null}],[]]}\n";
  // Twice: a report processed again is written afresh.
  for (int round = 0; round < 2; ++round) {
    auto operation = std::make_shared<CLSProcessReportOperation>(report, std::make_shared<CLSSymbolResolver>());
    // The image list is taken from the report's own folder.
    EXPECT_EQ(operation->binaryImagePath(), (root_ / "binary_images.clsrecord").string());
    operation->start();
    EXPECT_TRUE(operation->is_finished());
    EXPECT_EQ(platform::testing::read_file(root_ / "signal.clsrecord.symbolicated"), expected) << round;
  }
  // A crash file without threads and missing ones give no output.
  EXPECT_FALSE(fs::exists(root_ / "exception.clsrecord.symbolicated"));
  EXPECT_FALSE(fs::exists(root_ / "mach_exception.clsrecord.symbolicated"));
  auto operation = std::make_shared<CLSProcessReportOperation>(report, std::make_shared<CLSSymbolResolver>());
  // symbolicateFile refuses a crash file without threads, which is why no exception output was
  // written.
  EXPECT_FALSE(operation->symbolicateFile((root_ / "exception.clsrecord").string(), operation->symbolResolver()));

  // Without the image list nothing is written.
  fs::remove(root_ / "signal.clsrecord.symbolicated");
  fs::remove(root_ / "binary_images.clsrecord");
  lines_.clear();
  // Without the image list, the failed read is logged once and no symbolicated file is made.
  std::make_shared<CLSProcessReportOperation>(report, std::make_shared<CLSSymbolResolver>())->start();
  EXPECT_FALSE(fs::exists(root_ / "signal.clsrecord.symbolicated"));
  EXPECT_EQ(lines_, std::vector<std::string>{"[Divavozovid:Crash:SymbolResolver] failed to read binary image file " +
                                             (root_ / "binary_images.clsrecord").string()});
}

TEST_F(SymbolicationTest, AnOutputThatCannotBeMadeIsLogged) {
  auto threads = std::make_shared<CLSThreadArray>(CLSThreadArray{{CLSStackFrame::stackFrameWithAddress(1)}});
  // A folder already holds the output path, so the file cannot be created and the failure is
  // logged.
  fs::create_directories(root_ / "taken.symbolicated");
  auto serialize =
      std::make_shared<crash::CLSSerializeSymbolicatedFramesOperation>(threads, (root_ / "taken.symbolicated").string());
  serialize->start();
  EXPECT_EQ(lines_, std::vector<std::string>{"[Divavozovid:Crash:Symbolication] Failed to create output file"});
}

// ---- a real crash, processed by the crashed executable -------------------------------

class SymbolicationChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "symbolication-child-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Each test gets its own temporary root with a reports folder, and the child writes its crash
    // records there.
    fs::create_directories(reports());
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path reports() const { return root_ / "reports"; }

  ::testing::AppSimProcess::Result run(const std::vector<std::string>& arguments) {
    ::testing::AppSimOptions options;
    options.executable = CRASH_CHILD;
    // The child's temporary files go under this test's root. These ASan options keep the sanitizer
    // from handling the crash signals and abort, and turn off leak detection.
    options.environment["TMPDIR"] = root_.string();
    options.environment["ASAN_OPTIONS"] =
        "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:detect_leaks=0";
    return ::testing::AppSimProcess::run(arguments, options);
  }

  fs::path root_;
};

// Reads a record file one JSON line at a time. Lines that do not parse are skipped.
std::vector<Value> symbolication_sections(const fs::path& path) {
  std::vector<Value> sections;
  std::istringstream in(platform::testing::read_file(path));
  for (std::string line; std::getline(in, line);) {
    if (auto parsed = platform::foundation::json::parse(line)) sections.push_back(*parsed);
  }
  return sections;
}

TEST_F(SymbolicationChildTest, ACrashInANamespacedFunctionIsNamedDemangled) {
  // The first run crashes the child inside the namespaced function and writes the report into the
  // folder. A second run, given "symbolicate", processes that folder.
  const auto crashed = run({reports().string(), "namespaced"});
  ASSERT_NE(crashed.transcript().find("crasher"), std::string::npos) << crashed.transcript();
  ASSERT_TRUE(fs::exists(reports() / "signal.clsrecord")) << crashed.transcript();

  const auto processed = run({"symbolicate", reports().string()});
  ASSERT_EQ(processed.exit_code, 0) << processed.transcript();

  // The crashed thread's index in the record.
  std::size_t crashedAt = SIZE_MAX;
  // Scans every threads section and keeps the index of the last thread marked as crashed.
  for (const Value& section : symbolication_sections(reports() / "signal.clsrecord")) {
    const auto* threads = section["threads"].array();
    if (!threads) continue;
    for (std::size_t i = 0; i < threads->size(); ++i) {
      if ((*threads)[i]["crashed"].as_bool().value_or(false)) crashedAt = i;
    }
  }
  ASSERT_NE(crashedAt, SIZE_MAX);
  // The main image's file name, as the images file has it.
  std::string mainImage;
  // The first load with a path is taken as the main image, and only its file name is kept.
  for (const Value& section : symbolication_sections(reports() / "binary_images.clsrecord")) {
    if (const auto* path = section["load"]["path"].string()) {
      mainImage = fs::path(*path).filename().string();
      break;
    }
  }
  EXPECT_EQ(mainImage, "App");

  const auto output = symbolication_sections(reports() / "signal.clsrecord.symbolicated");
  ASSERT_EQ(output.size(), 1u);
  const auto* threads = output[0]["threads"].array();
  ASSERT_TRUE(threads);
  ASSERT_LT(crashedAt, threads->size());
  // The crashed thread's top frame comes back demangled, keeping the mangled name as raw_symbol,
  // with a positive offset into the main image.
  const Value& top = (*threads)[crashedAt][0];
  EXPECT_EQ(top["symbol"], Value("crash_child_symbols::crash_child_fault_in_namespace(bool)"));
  EXPECT_EQ(top["raw_symbol"], Value("_ZN19crash_child_symbols30crash_child_fault_in_namespaceEb"));
  EXPECT_EQ(top["library"], Value(mainImage));
  EXPECT_GT(top["offset"].as_int().value_or(0), 0);
  // The C callers keep their names, with no raw symbol beside them.
  const Value& caller = (*threads)[crashedAt][1];
  EXPECT_EQ(caller["symbol"], Value("crash_child_inner"));
  EXPECT_FALSE(caller.dict()->contains("raw_symbol"));

  // The sleeping threads' C library frames.
  std::size_t libcNamed = 0;
  for (const Value& thread : *threads) {
    for (const Value& frame : *thread.array()) {
      const auto* library = frame["library"].string();
      if (library && library->starts_with("libc.so") && frame["symbol"].string()) ++libcNamed;
    }
  }
  EXPECT_GT(libcNamed, 0u);
  EXPECT_FALSE(fs::exists(reports() / "exception.clsrecord.symbolicated"));
  EXPECT_FALSE(fs::exists(reports() / "mach_exception.clsrecord.symbolicated"));

  // The report model over the same folder.
  const auto report = crash::CLSInternalReport::reportWithPath(reports().string());
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->identifier(), "crash-child-session");
  EXPECT_TRUE(report->isCrash());
  EXPECT_TRUE(report->needsToBeSubmitted());
  const auto date = report->crashedOnDate();
  ASSERT_TRUE(date);
  EXPECT_GT(date->since_1970, 1.0e9);
}

}  // namespace
