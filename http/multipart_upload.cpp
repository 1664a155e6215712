// Multipart uploads: the form is built and encoded on the utility queue, then
// uploaded from memory or from a file in a private temporary folder that is
// removed when the task ends.
#include "http/multipart_upload.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/dispatch/queue.h"
#include "platform/foundation/uuid.h"
#include "platform/os/file_manager.h"

namespace Duvarel {

namespace foundation = platform::foundation;

namespace {

// Completions always run on the main queue; a null completion skips the dispatch.
void complete(const MultipartEncodingCompletion& completion, MultipartFormDataEncodingResult result) {
  if (!completion) return;
  dispatch::Queue::main().async([completion, result = std::move(result)] { completion(result); });
}

// Makes the folder chain with mode 0700; an existing folder is fine.
Expected<void> makePrivateDirectory(const std::filesystem::path& directory) {
  std::filesystem::path built;
  // Walks the path one prefix at a time, a, then a/b, then a/b/c, creating each with mode 0700;
  // EEXIST is accepted, so an existing folder keeps its own mode.
  for (const auto& component : directory) {
    built /= component;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      const int err = errno;
      return foundation::Error(std::string(foundation::cocoa_error::domain), foundation::cocoa_error::file_write_unknown,
                               {{std::string(foundation::key_file_path), built.string()},
                                {std::string(foundation::key_underlying_error),
                                 foundation::Value(std::string(foundation::posix_error::domain) + " " +
                                                   std::to_string(err))}});
    }
  }
  std::error_code ec;
  // EEXIST also comes back when a file holds the name, so the full path must be a directory at the
  // end.
  if (!std::filesystem::is_directory(directory, ec))
    return foundation::Error(std::string(foundation::cocoa_error::domain), foundation::cocoa_error::file_write_unknown,
                             {{std::string(foundation::key_file_path), directory.string()}});
  return {};
}

// Runs on the utility queue: the builder fills the form, then the body is encoded into memory or
// into a file.
void encodeAndUpload(const std::shared_ptr<SessionManager>& manager, const MultipartFormBuilder& build,
                     std::uint64_t threshold, const URLRequestConvertible& urlRequest,
                     const MultipartEncodingCompletion& completion) {
  MultipartFormData form;
  if (build) build(form);
  std::optional<std::filesystem::path> fileToRemove;
  // Every failure path goes through failWith, which removes the body file once its path is
  // recorded and then reports the error on the main queue.
  auto failWith = [&](const Error& error) {
    if (fileToRemove) {
      std::error_code ec;
      std::filesystem::remove(*fileToRemove, ec);
    }
    complete(completion, {MultipartFormDataEncodingResult::Failure{error}});
  };

  Expected<URLRequest> converted = urlRequest.asURLRequest();
  if (!converted) return failWith(converted.error());
  URLRequest request = std::move(converted).value();
  // The Content-Type carries the form's boundary and is set before either path, so memory and file
  // uploads send the same header.
  request.headers.set("Content-Type", form.contentType());

  // Background sessions, marked by a configuration identifier, always take the file path.
  // contentLength counts only part bodies: with a threshold of 10,000,000, parts of 3 MB and 2 MB
  // go to memory.
  const bool background = manager->session()->configuration().identifier.has_value();
  if (form.contentLength() < threshold && !background) {
    Expected<foundation::Bytes> data = form.encode();
    if (!data) return failWith(data.error());
    auto upload = manager->makeDataUploadRequestWithURLRequest(std::move(data).value(), request);
    complete(completion, {MultipartFormDataEncodingResult::Success{upload, false, std::nullopt}});
    return;
  }

  const std::filesystem::path directory = multipartTemporaryDirectory();
  // A random UUID name inside the private folder keeps concurrent uploads apart.
  const std::filesystem::path file = directory / foundation::Uuid::random().string();
  const auto fileURL = foundation::Url::file(file);
  // Recorded before the folder is made, so any failure from here on removes a partial file.
  fileToRemove = file;
  std::optional<Error> directoryError;
  // The folder is made on the manager's queue while this utility-queue thread waits.
  manager->queue().sync([&] {
    if (auto made = makePrivateDirectory(directory); !made) directoryError = made.error();
  });
  if (directoryError) return failWith(*directoryError);
  if (auto written = form.writeEncodedBody(fileURL); !written) {
    // Never remove what the writer refused to touch.
    const AFError* af = written.error().as<AFError>();
    // outputStreamFileAlreadyExists means the writer found something at the path and created
    // nothing, so the recorded path is dropped before failWith runs.
    if (af && af->multipartEncodingReason() &&
        af->multipartEncodingReason()->kind == AFError::MultipartEncodingFailureReason::Kind::outputStreamFileAlreadyExists)
      fileToRemove.reset();
    return failWith(written.error());
  }
  auto upload = manager->makeFileUploadRequestWithURLRequest(fileURL, request);
  // Removal of the body file is queued on the task delegate's queue, the same queue on which the
  // request records its end time.
  upload->taskDelegate()->queue().add([file] {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  });
  // The file result carries true and the file URL, where the memory result carries false and no
  // URL.
  complete(completion, {MultipartFormDataEncodingResult::Success{upload, true, fileURL}});
}

}  // namespace

// The fixed folder under the platform temporary directory that holds every multipart body file
// made here.
std::filesystem::path multipartTemporaryDirectory() {
  return platform::os::FileManager::shared().url_for(platform::os::Directory::temporary) / "org.duvarel.manager" /
         "multipart.form.data";
}

void SessionManager::makeMultipartUpload(MultipartFormBuilder multipartFormData, std::uint64_t encodingMemoryThreshold,
                                         const URLConvertible& url, HTTPMethod method, std::optional<HTTPHeaders> headers,
                                         MultipartEncodingCompletion encodingCompletion) {
  // A URL request that cannot be built is reported to the completion on the main queue without
  // running the builder.
  Expected<URLRequest> request = makeURLRequest(url, method, headers);
  if (!request) {
    complete(encodingCompletion, {MultipartFormDataEncodingResult::Failure{request.error()}});
    return;
  }
  makeMultipartUploadWithURLRequest(std::move(multipartFormData), encodingMemoryThreshold, std::move(request).value(),
                                    std::move(encodingCompletion));
}

void SessionManager::makeMultipartUploadWithURLRequest(MultipartFormBuilder multipartFormData,
                                                       std::uint64_t encodingMemoryThreshold,
                                                       const URLRequestConvertible& urlRequest,
                                                       MultipartEncodingCompletion encodingCompletion) {
  // Encoding moves off the caller's thread; the captured shared_from_this keeps the manager alive
  // until the work ends.
  dispatch::Queue::global(dispatch::Qos::utility)
      .async([manager = shared_from_this(), build = std::move(multipartFormData), encodingMemoryThreshold,
              urlRequest, completion = std::move(encodingCompletion)] {
        encodeAndUpload(manager, build, encodingMemoryThreshold, urlRequest, completion);
      });
}

void makeMultipartUpload(MultipartFormBuilder multipartFormData, std::uint64_t encodingMemoryThreshold,
                         const URLConvertible& url, HTTPMethod method, std::optional<HTTPHeaders> headers,
                         MultipartEncodingCompletion encodingCompletion) {
  // Forwards to the shared manager.
  SessionManager::shared()->makeMultipartUpload(std::move(multipartFormData), encodingMemoryThreshold, url, method,
                                                std::move(headers), std::move(encodingCompletion));
}

void makeMultipartUploadWithURLRequest(MultipartFormBuilder multipartFormData, std::uint64_t encodingMemoryThreshold,
                                       const URLRequestConvertible& urlRequest,
                                       MultipartEncodingCompletion encodingCompletion) {
  SessionManager::shared()->makeMultipartUploadWithURLRequest(std::move(multipartFormData), encodingMemoryThreshold,
                                                              urlRequest, std::move(encodingCompletion));
}

}  // namespace Duvarel
