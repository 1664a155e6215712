// Notification attachments: the supported extensions and MIME table, the
// downloaded files and their names, and failed or refused downloads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/url.h"
#include "platform/os/preferences.h"
#include "platform/testing/capture.h"
#include "platform/testing/files.h"
#include "platform/testing/temp_device.h"
#include "push/client/log.h"
#include "push/delivery/payload.h"
#include "push/presentation/attachments.h"
#include "testing/fakes/fake_service.h"

namespace {

namespace fs = std::filesystem;
namespace foundation = platform::foundation;
namespace os = platform::os;
using namespace push;

// A loopback media server: each path answers with a chosen status, Content-Type and body.
class MediaServer {
 public:
  // Defaults to a 200 answer without a Content-Type and with an empty body.
  struct Answer {
    int status = 200;
    std::optional<std::string> contentType;
    std::string body;
  };

  MediaServer() {
    // One handler serves every GET path. Each hit is counted, including paths without an answer,
    // which get a 404.
    server_.on("GET", ".*", [this](const ::testing::fakes::HttpRequest& request, ::testing::fakes::HttpResponse& response) {
      std::lock_guard lock(mutex_);
      // Counted before the lookup, so requests answered with a 404 still show up in hits().
      ++hits_[request.path];
      auto found = answers_.find(request.path);
      if (found == answers_.end()) {
        response.status = 404;
        return;
      }
      response.status = found->second.status;
      if (found->second.contentType) {
        response.set_content(found->second.body, *found->second.contentType);
      } else {
        // An empty field keeps the server from adding its default type.
        response.set_header("Content-Type", "");
        response.body = found->second.body;
      }
    });
  }

  // A second call for the same path replaces the earlier answer.
  void on(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }
  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + pathAndQuery;
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    // operator[] inserts 0 for an unknown path, so a path never requested reads 0.
    return hits_[path];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
  // Last, so it stops before the answers it reads go away.
  ::testing::fakes::FakeService server_{"media", {"127.0.0.1"}};
};

constexpr const char* kPng = "\x89PNG fake image bytes";

class AttachmentsTest : public ::testing::Test {
 protected:
  // The media folder is created up front because directory_iterator throws on a missing directory,
  // and mediaFiles() is called even when nothing was downloaded.
  void SetUp() override {
    device_ = std::make_unique<platform::testing::TempDevice>("push-media");
    ASSERT_TRUE(device_->boot());
    fs::create_directories(RerAvirorHelper::mediaFolder());
    capture_ = std::make_unique<platform::testing::CaptureSinks>();
  }
  void TearDown() override {
    capture_.reset();
    device_.reset();
  }

  std::set<std::string> mediaFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(RerAvirorHelper::mediaFolder())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  std::vector<std::string> cachedMedia() const {
    std::vector<std::string> names;
    // Reads the kCachedMediaKey array from user defaults. A missing or non-array value gives an
    // empty list, and a non-string entry shows up as "?".
    auto stored = os::UserDefaults::standard().object(kCachedMediaKey);
    if (stored && stored->array()) {
      for (const auto& value : *stored->array()) names.push_back(value.string() ? *value.string() : "?");
    }
    return names;
  }
  std::string read(const std::string& name) const {
    return platform::testing::read_file(RerAvirorHelper::mediaFolder() / name);
  }

  MediaServer server_;
  std::unique_ptr<platform::testing::TempDevice> device_;
  std::unique_ptr<platform::testing::CaptureSinks> capture_;
};

TEST(ExtensionRulesTest, SupportedExtensionsMimeTableAndQueryValues) {
  for (const char* ext : {"aiff", "wav", "mp3", "mp4", "jpg", "jpeg", "png", "gif", "mpeg", "mpg", "avi", "m4a", "m4v"}) {
    EXPECT_EQ(supportedFileExtension(std::string("a.") + ext), ext);
  }
  // Matching is case-sensitive, needs a dot before the extension, and looks only at the last
  // extension. "archive.png.zip" therefore fails while "sounds.ding.wav" gives wav.
  for (const char* name : {"pic.JPG", "pic.Png", "pic.webp", "png", "", "archive.png.zip"}) {
    EXPECT_EQ(supportedFileExtension(name), std::nullopt) << name;
  }
  EXPECT_EQ(supportedFileExtension("sounds.ding.wav"), "wav");

  // jpeg and jpg come from different types, and m4a maps from "sound/m4a".
  const std::pair<const char*, const char*> table[] = {
      {"audio/aiff", "aiff"}, {"audio/x-wav", "wav"}, {"audio/mpeg", "mp3"}, {"video/mp4", "mp4"},
      {"image/jpeg", "jpeg"}, {"image/jpg", "jpg"},   {"image/png", "png"},  {"image/gif", "gif"},
      {"video/mpeg", "mpeg"}, {"video/mpg", "mpg"},   {"video/avi", "avi"},  {"sound/m4a", "m4a"},
      {"video/m4v", "m4v"}};
  for (const auto& [mime, ext] : table) EXPECT_EQ(fileExtensionForMimeType(mime), ext) << mime;
  // Only exact strings match: upper case, a parameter suffix or audio/m4a give nothing.
  for (const char* mime : {"IMAGE/PNG", "image/png; charset=binary", "audio/m4a", "image/webp", ""}) {
    EXPECT_EQ(fileExtensionForMimeType(mime), std::nullopt) << mime;
  }

  // The first "filename" value wins, the parameter name is case-sensitive, and a URL without a
  // query gives nullopt.
  auto url = foundation::Url::parse("https://cdn.example.net/m?x=1&filename=clip.mp4&filename=other.png&file=z");
  ASSERT_TRUE(url);
  EXPECT_EQ(valueFromQueryParameter(*url, "filename"), "clip.mp4");
  EXPECT_EQ(valueFromQueryParameter(*url, "FILENAME"), std::nullopt);
  EXPECT_EQ(valueFromQueryParameter(*foundation::Url::parse("https://cdn.example.net/m"), "filename"), std::nullopt);
}

TEST_F(AttachmentsTest, DownloadsNameFilesByUrlMimeTypeOrQueryAndListThem) {
  server_.on("/m/pic.png", {200, "image/png", kPng});
  server_.on("/m/clip", {200, "image/png", kPng});
  server_.on("/m/movie", {200, std::nullopt, "movie bytes"});

  struct Case {
    std::string path;
    std::string extension;
    std::string body;
  };
  // The three ways to a name: the extension in the path, the response's MIME type when the path
  // has none, and the "filename" query value when there is no type either.
  const Case cases[] = {
      {"/m/pic.png", ".png", kPng},
      {"/m/clip", ".png", kPng},
      {"/m/movie?filename=clip.mp4", ".mp4", "movie bytes"},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    std::optional<std::string> name = RerAvirorHelper::downloadMediaAndSaveInBundle(server_.url(c.path));
    ASSERT_TRUE(name) << c.path;
    // The name is 10 characters plus the extension, for example 10 + ".png" = 14.
    EXPECT_EQ(name->size(), 10 + c.extension.size()) << *name;
    EXPECT_TRUE(name->ends_with(c.extension)) << *name;
    EXPECT_EQ(read(*name), c.body);
    names.push_back(*name);
  }
  // Listed in download order; no file without its extension is left behind.
  EXPECT_EQ(cachedMedia(), names);
  EXPECT_EQ(mediaFiles(), std::set<std::string>(names.begin(), names.end()));
  // A successful download logs nothing.
  EXPECT_TRUE(capture_->log_lines().empty());
}

TEST_F(AttachmentsTest, TwoDownloadsOfOneAddressGiveTwoListedFiles) {
  server_.on("/m/pic.png", {200, "image/png", kPng});
  auto first = RerAvirorHelper::downloadMediaAndSaveInBundle(server_.url("/m/pic.png"));
  auto second = RerAvirorHelper::downloadMediaAndSaveInBundle(server_.url("/m/pic.png"));
  ASSERT_TRUE(first && second);
  // Each download gets its own random name, so one address fetched twice leaves two different
  // files.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(cachedMedia(), (std::vector<std::string>{*first, *second}));
  EXPECT_EQ(server_.hits("/m/pic.png"), 2);
}

TEST_F(AttachmentsTest, UnsupportedExtensionSendsNoRequest) {
  server_.on("/m/pic.JPG", {200, "image/jpeg", kPng});
  // An extension outside the list (case counts) rejects the URL before any request. A path with no
  // extension at all is still fetched, as /m/clip shows above.
  EXPECT_EQ(RerAvirorHelper::downloadMediaAndSaveInBundle(server_.url("/m/pic.JPG")), std::nullopt);
  EXPECT_EQ(server_.hits("/m/pic.JPG"), 0);
  EXPECT_TRUE(mediaFiles().empty());
  EXPECT_TRUE(cachedMedia().empty());
}

TEST_F(AttachmentsTest, MimeTypeOutsideTheTableLeavesAnUnlistedFile) {
  server_.on("/m/image", {200, "image/webp", "webp bytes"});
  server_.on("/m/plain", {200, std::nullopt, "no type"});
  // When no extension can be chosen, the call returns nullopt, yet the file stays under its
  // 10-character random name and is not listed.
  EXPECT_EQ(RerAvirorHelper::downloadMediaAndSaveInBundle(server_.url("/m/image")), std::nullopt);
  std::set<std::string> left = mediaFiles();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->size(), 10u);  // the random name, no extension
  EXPECT_EQ(read(*left.begin()), "webp bytes");
  // No type and no "filename" query: the same.
  EXPECT_EQ(RerAvirorHelper::downloadMediaAndSaveInBundle(server_.url("/m/plain?file=a.png")), std::nullopt);
  EXPECT_EQ(mediaFiles().size(), 2u);
  EXPECT_TRUE(cachedMedia().empty());
}

TEST_F(AttachmentsTest, ErrorAnswersAndFailedTransfersLeaveNoFile) {
  server_.on("/m/gone.png", {404, "text/html", "<html>not found</html>"});
  server_.on("/m/broken", {500, "image/png", "server error page"});
  // A 404 for a .png path, a 500 despite an image/png type, and a refused connection on port 1 all
  // fail.
  const std::string urls[] = {
      server_.url("/m/gone.png"),
      server_.url("/m/broken"),
      "http://127.0.0.1:1/m/refused.png",
  };
  for (const std::string& url : urls) {
    // Clearing the capture per URL means each URL's log output is counted on its own.
    capture_->clear();
    EXPECT_EQ(RerAvirorHelper::downloadMediaAndSaveInBundle(url), std::nullopt) << url;
    EXPECT_TRUE(mediaFiles().empty()) << url;
    const auto lines = capture_->log_lines();
    ASSERT_EQ(lines.size(), 1u) << url;
    // Exactly one error line per failure, ending with the URL as given.
    EXPECT_EQ(lines[0], std::string(logPrefix(kLogError)) +
                            "Encountered an error while attempting to download file with URL: " + url);
  }
  // The 404 path was fetched once, so there was no retry.
  EXPECT_EQ(server_.hits("/m/gone.png"), 1);
  EXPECT_TRUE(cachedMedia().empty());
}

TEST_F(AttachmentsTest, AttachmentsFromWebAddressesAndBundleResources) {
  server_.on("/m/pic.png", {200, "image/png", kPng});
  server_.on("/m/gone.gif", {404, "text/plain", "missing"});
  std::ofstream(device_->bundle() / "sounds.ding.wav") << "RIFF";

  // Of these entries only "web" and "sound" should attach. "web" is padded with spaces and a tab,
  // which are trimmed before the download. "sound" names a bundle resource, and the other four
  // fail in different ways.
  foundation::Dict raw{{"aps", foundation::Dict{{"alert", "hi"}}},
                       {"custom", foundation::Dict{{"i", "n-1"}}},
                       {"att", foundation::Dict{{"web", "  " + server_.url("/m/pic.png") + "\t"},
                                                {"sound", "sounds.ding.wav"},
                                                {"plain", "banner"},
                                                {"absent", "nothere.png"},
                                                {"failed", server_.url("/m/gone.gif")},
                                                {"bad", server_.url("/m/x.JPG")}}}};
  auto payload = OSNotificationPayload::parseWithApns(raw);
  ASSERT_TRUE(payload && payload->attachments()) << "payload attachments";
  notify::Content content;
  RerAvirorHelper::addAttachments(*payload, content);

  std::map<std::string, fs::path> got;
  // The identifier is the entry's key under "att".
  for (const auto& attachment : content.attachments) got[attachment.identifier] = attachment.url.file_path();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(cachedMedia().size(), 1u);
  EXPECT_EQ(got["web"], RerAvirorHelper::mediaFolder() / cachedMedia()[0]);
  // Both sides are canonicalised because the attachment may spell the same bundle path
  // differently.
  EXPECT_EQ(fs::weakly_canonical(got["sound"]), fs::weakly_canonical(device_->bundle() / "sounds.ding.wav"));
}

// A media text that is not a web address names a resource of the app bundle:
// names that climb out of it, absolute ones and links leading out attach none
// of the files the app can read elsewhere (its preferences, its caches).
TEST_F(AttachmentsTest, NamesOutsideTheBundleAttachNothing) {
  // A readable file outside the bundle, in the container's preferences.
  const fs::path secret = device_->container() / "Library" / "Preferences" / "secret.png";
  fs::create_directories(secret.parent_path());
  std::ofstream(secret) << kPng;
  std::ofstream(device_->bundle() / "inside.png") << kPng;
  // A link inside the bundle that leads to the file outside it.
  fs::create_symlink(secret, device_->bundle() / "linked.png");
  const std::string climbing = (fs::relative(secret.parent_path(), device_->bundle()) / "secret.png").string();
  // Guarantees the relative name really climbs out with "../".
  ASSERT_EQ(climbing.rfind("../", 0), 0u) << climbing;

  foundation::Dict raw{{"aps", foundation::Dict{{"alert", "hi"}}},
                       {"custom", foundation::Dict{{"i", "n-3"}}},
                       {"att", foundation::Dict{{"inside", "inside.png"},
                                                {"climbing", climbing},
                                                {"absolute", secret.string()},
                                                {"up and back", "Sub/../inside.png"},
                                                {"file url", "file://" + secret.string()},
                                                {"link out", "linked.png"}}}};
  auto payload = OSNotificationPayload::parseWithApns(raw);
  ASSERT_TRUE(payload && payload->attachments());
  notify::Content content;
  RerAvirorHelper::addAttachments(*payload, content);
  ASSERT_EQ(content.attachments.size(), 1u);
  EXPECT_EQ(content.attachments[0].identifier, "inside");
  // Bundle names are attached where they are; nothing is copied into the media folder.
  EXPECT_TRUE(mediaFiles().empty());
}

TEST_F(AttachmentsTest, NoAttachmentSucceedingGivesAnEmptyList) {
  foundation::Dict raw{{"aps", foundation::Dict{{"alert", "hi"}}},
                       {"custom", foundation::Dict{{"i", "n-2"}}},
                       {"att", foundation::Dict{{"plain", "banner"}, {"bad", server_.url("/m/x.JPG")}}}};
  auto payload = OSNotificationPayload::parseWithApns(raw);
  ASSERT_TRUE(payload && payload->attachments());
  notify::Content content;
  // When the payload has attachments, the content's earlier list is replaced, so this entry is
  // gone even though no new one succeeds.
  content.attachments.push_back({"old", *foundation::Url::parse("file:///tmp/old.png"), {}});
  RerAvirorHelper::addAttachments(*payload, content);
  EXPECT_TRUE(content.attachments.empty());

  // Without attachments in the payload the content keeps its own.
  notify::Content untouched;
  untouched.attachments.push_back({"old", *foundation::Url::parse("file:///tmp/old.png"), {}});
  // A payload without "att" leaves the content's own attachments as they are.
  RerAvirorHelper::addAttachments(*OSNotificationPayload::parseWithApns(foundation::Dict{{"aps", foundation::Dict{}}}),
                                  untouched);
  EXPECT_EQ(untouched.attachments.size(), 1u);
}

}  // namespace
