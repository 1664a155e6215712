// The set-up of crash capture: fills the context, starts each capture module
// in its set-up block and writes the metadata record; the test reset.
#include "crash/capture/setup.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "crash/capture/binary_images.h"
#include "crash/capture/exception.h"
#include "crash/capture/mach_exception.h"
#include "crash/capture/signals.h"
#include "crash/capture/user_logging.h"
#include "crash/capture/utilities.h"
#include "kits/host/app_info.h"
#include "kits/network/host_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/sync.h"
#include "platform/foundation/console.h"
#include "platform/os/facts.h"
#include "platform/os/file_manager.h"
#include "platform/os/profile.h"

namespace crash {

namespace {

constexpr const char* kSetupLoggingQueueLabel = "com.vidudur.divavozovid.ios.logging";
constexpr const char* kSetupBinaryImageQueueLabel = "com.vidudur.divavozovid.ios.binary-images";
constexpr const char* kSetupExceptionQueueLabel = "com.vidudur.divavozovid.ios.exception";
constexpr const char* kSetupGenerator = "Divavozovid iOS SDK/3.11.0";
constexpr const char* kSetupBuildVersion = "133";
constexpr const char* kSetupDisplayVersion = "3.11.0";

// The configuration's texts, kept for set-up blocks that outlive the call.
struct SetupConfigCopy {
  // A null source text becomes an empty string here, so these three are never null when handed
  // back by view.
  std::string apiKey, customBundleId, rootPath;
  // Unlike the three above, these keep a null source apart from an empty one as nullopt, and view
  // turns nullopt back into nullptr.
  std::optional<std::string> sessionId, installId, betaToken;
  static std::optional<std::string> text(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }
  explicit SetupConfigCopy(const CLSContextInitConfig& c)
      : apiKey(c.apiKey ? c.apiKey : ""),
        customBundleId(c.customBundleId ? c.customBundleId : ""),
        rootPath(c.rootPath ? c.rootPath : ""),
        sessionId(text(c.sessionId)),
        installId(text(c.installId)),
        betaToken(text(c.betaToken)) {}
  // Starts from `base` so the non-text fields such as delegate, firstInstall and machExceptionMask
  // pass through unchanged, then points every text field into this object. The returned pointers
  // are valid only while this copy lives. Only apiKey maps an empty string back to nullptr; a null
  // customBundleId or rootPath comes back as "".
  CLSContextInitConfig view(const CLSContextInitConfig& base) const {
    CLSContextInitConfig c = base;
    c.apiKey = apiKey.empty() ? nullptr : apiKey.c_str();
    c.customBundleId = customBundleId.c_str();
    c.rootPath = rootPath.c_str();
    c.sessionId = sessionId ? sessionId->c_str() : nullptr;
    c.installId = installId ? installId->c_str() : nullptr;
    c.betaToken = betaToken ? betaToken->c_str() : nullptr;
    return c;
  }
};

// Adds a slash only when the folder lacks a trailing one: "/r/" and "/r" both give "/r/sdk.log".
// An empty folder gives "/sdk.log".
std::string setup_join(const std::string& folder, const char* name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

// Each step runs before its `&& ok`, so one failed write does not skip the later ones. The result
// is false if any step failed. A missing model or build is written as null, while a missing
// machine string is written as "(failed)".
bool CLSHostRecordInfo(CLSFile* file) {
  const auto model = kits::FABHostModel();
  const auto machine = kits::FABSysctlString("hw.model");
  const auto build = kits::FABHostOSBuild();
  const std::string display = kits::FABHostOSDisplayVersion();
  const std::string locale = platform::os::profile().locale;
  bool ok = CLSRecordBeginSection(file, "host");
  ok = CLSRecordBeginObject(file) && ok;
  ok = CLSRecordPutString(file, "model", model ? model->c_str() : nullptr) && ok;
  ok = CLSRecordPutString(file, "machine", machine ? machine->c_str() : "(failed)") && ok;
  ok = CLSRecordPutString(file, "os_build_version", build ? build->c_str() : nullptr) && ok;
  ok = CLSRecordPutString(file, "os_display_version", display.c_str()) && ok;
  ok = CLSRecordPutString(file, "platform", "ios") && ok;
  ok = CLSRecordPutString(file, "locale", locale.c_str()) && ok;
  ok = CLSRecordEndObject(file) && ok;
  return CLSRecordEndSection(file) && ok;
}

bool CLSContextInitialize(const CLSContextInitConfig* config) {
  if (!config) return false;
  std::function<void()> hook;
  // The three serial queues replace any earlier ones. The test hook is copied out so it can be
  // queued on the set-up group once the change has returned.
  CLSContextChangeQueues([&hook](CLSContextQueues& queues) {
    queues.logging = platform::dispatch::Queue::serial(kSetupLoggingQueueLabel);
    queues.binaryImages = platform::dispatch::Queue::serial(kSetupBinaryImageQueueLabel);
    queues.exception = platform::dispatch::Queue::serial(kSetupExceptionQueueLabel);
    hook = queues.setupHook;
  });

  CLSAllocator* allocator = CLSAllocatorCreate(CLSContextWritableRequest(), CLSContextReadOnlyRequest());
  auto* readonly = static_cast<CLSReadOnlyContext*>(
      CLSAllocatorSafeAllocate(allocator, sizeof(CLSReadOnlyContext), CLSAllocationTypeReadOnly));
  // The contexts are cleared field by field to zero before the few non-zero defaults below are
  // set.
  std::memset(static_cast<void*>(readonly), 0, sizeof(CLSReadOnlyContext));
  // The stacks are left as they come, zero (a fresh mapping, or calloc):
  // clearing them again would touch every page of them at launch.
  readonly->signalStack = CLSAllocatorSafeAllocate(allocator, kCLSStackBufferSize, CLSAllocationTypeWritable);
  readonly->machStack = CLSAllocatorSafeAllocate(allocator, kCLSStackBufferSize, CLSAllocationTypeWritable);
  auto* writable = static_cast<CLSWritableContext*>(
      CLSAllocatorSafeAllocate(allocator, sizeof(CLSWritableContext), CLSAllocationTypeWritable));
  std::memset(static_cast<void*>(writable), 0, sizeof(CLSWritableContext));
  // -1 marks no open descriptor; the reset and the re-initialisation test this with `>= 0` before
  // closing.
  writable->sdkLogFd = -1;
  writable->sdkLogThreshold = CLSSDKLogLevelDebug;
  writable->crashed = 0;
  writable->binaryImageFile.fd = -1;
  readonly->initialized = 0;
  readonly->ownerProcess = static_cast<std::int32_t>(::getpid());
  CLSContextOwnTheLog();
  // sdk.log starts afresh, removed before the new context is installed: a
  // line logged once it is (an earlier set-up's image list may still be
  // writing) opens a new file, never one about to be unlinked.
  const bool rootValid = CLSIsValidPointer(config->rootPath);
  // With no valid root there is nothing to remove, so this counts as removed. errno is read at
  // once, before later calls can change it, for the message further down.
  const bool logRemoved = !rootValid || CLSFileRemove(setup_join(config->rootPath, "sdk.log").c_str());
  const int logRemoveError = errno;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  // The earlier context's log descriptor is closed before the swap, so the next log line opens the
  // path of the new context.
  if (CLSWritableContext* previous = _clsContext.writable; previous && previous->sdkLogFd >= 0) {
    ::close(previous->sdkLogFd);
    previous->sdkLogFd = -1;
  }
  // The fences on both sides order the filled-in fields before the new pointers, and the pointers
  // before anything that follows.
  _clsContext.readonly = readonly;
  _clsContext.writable = writable;
  _clsContext.allocator = allocator;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);

  // With an invalid root the new, empty context stays installed, but no module is started.
  if (!rootValid) return false;

  // Shared with the pool block, which may still run after this call returns when the wait below
  // times out.
  const auto copy = std::make_shared<SetupConfigCopy>(*config);
  readonly->logPath = CLSContextCopyPath(setup_join(copy->rootPath, "sdk.log"));
  if (!logRemoved) {
    platform::foundation::console::log_line(
        std::string("[Divavozovid:Crash] Unable to write initialize SDK write paths ") +
        ::strerrordesc_np(logRemoveError));
  }

  // Read here, before the block below tests it to skip installing the handlers.
  readonly->debuggerAttached = CLSProcessDebuggerAttached();
  readonly->delegate = config->delegate;
  readonly->firstInstall = config->firstInstall;

  const CLSContextInitConfig base = *config;
  platform::dispatch::Group group;
  const platform::dispatch::Queue global = platform::dispatch::Queue::global();
  // The handlers go to a pool thread first (the signal stack is set for the
  // thread that installs them), and the test hook beside them.
  group.async(global, [readonly, writable, copy, base] {
    if (readonly->debuggerAttached) {
      CLSSDKLogWarn("Debugger present - not installing handlers\n");
      return;
    }
    // Each module's path is set before its initialiser runs; CLSSignalInitialize, for one, removes
    // the file at state->path first.
    readonly->signal.path = CLSContextCopyPath(setup_join(copy->rootPath, "signal.clsrecord"));
    CLSSignalInitialize(&readonly->signal);
    readonly->machException.path = CLSContextCopyPath(setup_join(copy->rootPath, "mach_exception.clsrecord"));
    CLSMachExceptionInit(&readonly->machException, base.machExceptionMask);
    readonly->exception.path = CLSContextCopyPath(setup_join(copy->rootPath, "exception.clsrecord"));
    CLSExceptionInitialize(&readonly->exception, &writable->logging.customExceptionCount);
  });
  // The hook joins the same group, so the notify block below also waits for it; a hook that holds
  // back delays `initialized`.
  if (hook) group.async(global, hook);
  // The other set-up steps belong to no thread: the caller, which waits for
  // the set-up anyway, runs them meanwhile instead of handing each to a pool
  // thread of its own.
  {
    readonly->host.pageSize = static_cast<std::int64_t>(CLSHostGetPageSize());
    const std::string documents =
        platform::os::FileManager::shared().url_for(platform::os::Directory::documents).string();
    readonly->host.documentDirectoryPath = CLSContextCopyPath(documents);
  }
  // The text fields point into `copy`, which outlives these synchronous calls.
  const CLSContextInitConfig view = copy->view(base);
  CLSUserLoggingStorageInitialize(&view);
  CLSBinaryImageInit(CLSContextCopyPath(setup_join(copy->rootPath, "binary_images.clsrecord")));
  CLSContextRecordMetadata(view.rootPath, &view);
  // Waited for with the set-up steps above: once this returns in time, the
  // context counts as initialised and key-value writes are taken.
  const platform::dispatch::Semaphore marked;
  // Runs once every block in the group has finished. `initialized` is stored before
  // CLSAllocatorProtect, so the store is made before protection is applied.
  group.notify(global, [readonly, allocator, marked] {
    __atomic_store_n(&readonly->initialized, std::uint8_t{1}, __ATOMIC_SEQ_CST);
    if (!CLSAllocatorProtect(allocator)) CLSSDKLogWarn("Error: Memory protection failed\n");
    marked.signal();
  });
  // Kept so CLSContextResetForTesting can wait for this group.
  CLSContextChangeQueues([&group](CLSContextQueues& queues) { queues.setup = group; });
  // The wait is bounded. On a timeout the call still returns true, and the notify block marks the
  // context initialised whenever the group finishes.
  if (!marked.wait(platform::dispatch::Duration(5))) CLSSDKLogWarn("Error: Delayed initialization\n");
  return true;
}

// ---- metadata -----------------------------------------------------------------------

bool CLSContextRecordMetadata(const char* rootPath, const CLSContextInitConfig* config) {
  // A null argument returns false without touching any file.
  if (!rootPath || !config) return false;
  const std::string path = setup_join(rootPath, "metadata.clsrecord");
  // A failed removal is only logged; the open below still runs.
  if (!CLSFileRemove(path.c_str())) CLSSDKLogWarn("Unable to unlink existing metadata file %s\n", path.c_str());
  CLSFile file;
  if (!CLSFileInitWithPathMode(&file, path.c_str(), true, false)) {
    CLSSDKLogWarn("Unable to open metadata file %s\n", path.c_str());
    CLSSDKLogWarn("Unable to record context metadata\n");
    return false;
  }
  bool ok = CLSRecordBeginSection(&file, "identity");
  ok = CLSRecordBeginObject(&file) && ok;
  ok = CLSRecordPutString(&file, "generator", kSetupGenerator) && ok;
  ok = CLSRecordPutString(&file, "build_version", kSetupBuildVersion) && ok;
  ok = CLSRecordPutString(&file, "display_version", kSetupDisplayVersion) && ok;
  ok = CLSRecordPutString(&file, "api_key", config->apiKey) && ok;
  const double now = platform::dispatch::Clock::current().now_since_1970();
  // Negative or zero clock values record 0; fractions are truncated, so 12.7 is written as 12.
  ok = CLSRecordPutUnsigned(&file, "started_at", now > 0 ? static_cast<std::uint64_t>(now) : 0) && ok;
  ok = CLSRecordPutString(&file, "session_id", config->sessionId) && ok;
  ok = CLSRecordPutString(&file, "install_id", config->installId) && ok;
  ok = CLSRecordPutString(&file, "beta_token", config->betaToken) && ok;
  ok = CLSRecordPutBool(&file, "absolute_log_timestamps", true) && ok;
  ok = CLSRecordEndObject(&file) && ok;
  ok = CLSRecordEndSection(&file) && ok;

  // A failed host section is logged only and does not change the returned result.
  if (!CLSHostRecordInfo(&file)) CLSSDKLogWarn("Unable to write out host metadata\n");

  const auto bundleId = kits::FABAppInfoBundleIdentifier();
  const auto buildVersion = kits::FABAppInfoBundleVersion();
  const auto displayVersion = kits::FABAppInfoShortVersion();
  const auto extensionId = CLSApplicationExtensionPointIdentifier();
  // The `&& ok` carries any failure from the identity section on to the result.
  ok = CLSRecordBeginSection(&file, "application") && ok;
  ok = CLSRecordBeginObject(&file) && ok;
  ok = CLSRecordPutString(&file, "bundle_id", bundleId ? bundleId->c_str() : nullptr) && ok;
  ok = CLSRecordPutString(&file, "custom_bundle_id", config->customBundleId) && ok;
  ok = CLSRecordPutString(&file, "build_version", buildVersion ? buildVersion->c_str() : nullptr) && ok;
  ok = CLSRecordPutString(&file, "display_version", displayVersion ? displayVersion->c_str() : nullptr) && ok;
  ok = CLSRecordPutString(&file, "extension_id", extensionId ? extensionId->c_str() : nullptr) && ok;
  ok = CLSRecordEndObject(&file) && ok;
  ok = CLSRecordEndSection(&file) && ok;

  // A failure here is logged only. The result is the close's success combined with the section
  // writes.
  if (!CLSBinaryImageRecordMainExecutable(&file)) CLSSDKLogWarn("Unable to write out executable metadata\n");
  return CLSFileClose(&file) && ok;
}

// ---- tests ---------------------------------------------------------------------------

void CLSContextSetSetupHookForTesting(std::function<void()> hook) {
  // The hook is stored with the queues and read by the next CLSContextInitialize, which queues it
  // in its set-up group.
  CLSContextChangeQueues([&hook](CLSContextQueues& queues) { queues.setupHook = std::move(hook); });
}

void CLSContextResetForTesting() {
  // Copies are taken so the waits below happen after the queue change has returned.
  std::optional<platform::dispatch::Group> setup;
  std::optional<platform::dispatch::Queue> binaryImages, logging;
  CLSContextChangeQueues([&](CLSContextQueues& queues) {
    setup = queues.setup;
    binaryImages = queues.binaryImages;
    logging = queues.logging;
  });
  // Waiting for the group means the handler block has finished before the handlers are put back.
  if (setup) setup->wait();
  // An empty synchronous block returns only after every block queued earlier on that queue has
  // run.
  if (binaryImages) binaryImages->sync([] {});
  // signal.path is set only when the handler block got past its debugger check, so the earlier
  // handlers are restored only where ours were installed.
  if (CLSReadOnlyContext* readonly = _clsContext.readonly; readonly && readonly->signal.path) {
    CLSSignalSafeInstallPreexistingHandlers(&readonly->signal);
  }

  // Twice: a write's swap check or compaction is queued from its own block.
  if (logging) {
    logging->sync([] {});
    logging->sync([] {});
  }
  // Runs after the logging queue has drained, so no queued write is left for the reset to meet.
  CLSUserLoggingResetForTesting();
  CLSExceptionResetForTesting();
  // The server thread ends when its port goes (before sdk.log closes: it
  // logs its end); the earlier ports come back.
  if (CLSReadOnlyContext* readonly = _clsContext.readonly) CLSMachExceptionStopForTesting(&readonly->machException);
  // Closed after the Mach server has stopped, since that server logs its own end.
  if (CLSWritableContext* writable = _clsContext.writable; writable && writable->sdkLogFd >= 0) {
    ::close(writable->sdkLogFd);
    writable->sdkLogFd = -1;
  }
  // Only the pointers are cleared; the contexts' memory is not given back.
  _clsContext = {nullptr, nullptr, nullptr};
  // The default queues drop the set-up group, the hook and every queue, so the next set-up starts
  // from nothing.
  CLSContextChangeQueues([](CLSContextQueues& queues) { queues = CLSContextQueues{}; });
}

}  // namespace crash
