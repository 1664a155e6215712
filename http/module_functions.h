/*
 * Declares the entry points that make each request kind from one form of input: a URL with method,
 * parameters, encoding and headers; a prepared URL request; resume data; a file, bytes or input
 * stream to upload; or a host and port or net service for a stream. Every function returns the
 * shared pointer of the request it made.
 */
#pragma once
// The front door: free functions that forward to SessionManager::shared().
// Any thread but the shared manager's own queue, where task creation runs.
#include <memory>
#include <optional>
#include <string>

#include "http/session_manager.h"

namespace Duvarel {

// Defaults to a GET with no parameters and no extra headers; when parameters are given, the
// standard JSON encoding applies unless another is passed.
std::shared_ptr<DataRequest> makeDataRequest(const URLConvertible& url, HTTPMethod method = HTTPMethod::get,
                                             std::optional<Parameters> parameters = std::nullopt,
                                             const ParameterEncoding& encoding = JSONEncoding::standard,
                                             std::optional<HTTPHeaders> headers = std::nullopt);
std::shared_ptr<DataRequest> makeDataRequestWithURLRequest(const URLRequestConvertible& urlRequest);

// Unlike the data form, method, parameters and encoding have no defaults here; only headers and
// the destination do, the destination being null.
std::shared_ptr<DownloadRequest> makeDownloadRequest(const URLConvertible& url, HTTPMethod method,
                                                     std::optional<Parameters> parameters,
                                                     const ParameterEncoding& encoding,
                                                     std::optional<HTTPHeaders> headers = std::nullopt,
                                                     DownloadDestination destination = nullptr);
std::shared_ptr<DownloadRequest> makeDownloadRequestWithURLRequest(const URLRequestConvertible& urlRequest,
                                                                   DownloadDestination destination = nullptr);
// In request.cpp the resume-data branch of Downloadable::task makes its task from these bytes
// alone, without running the request adapter.
std::shared_ptr<DownloadRequest> makeDownloadRequestResumingWithData(Bytes resumeData,
                                                                     DownloadDestination destination = nullptr);

// All upload forms that take a URL default to POST with no extra headers.
std::shared_ptr<UploadRequest> makeFileUploadRequest(const foundation::Url& fileURL, const URLConvertible& url,
                                                     HTTPMethod method = HTTPMethod::post,
                                                     std::optional<HTTPHeaders> headers = std::nullopt);
std::shared_ptr<UploadRequest> makeFileUploadRequestWithURLRequest(const foundation::Url& fileURL,
                                                                   const URLRequestConvertible& urlRequest);
std::shared_ptr<UploadRequest> makeDataUploadRequest(Bytes data, const URLConvertible& url,
                                                     HTTPMethod method = HTTPMethod::post,
                                                     std::optional<HTTPHeaders> headers = std::nullopt);
std::shared_ptr<UploadRequest> makeDataUploadRequestWithURLRequest(Bytes data, const URLRequestConvertible& urlRequest);
// Uploadable::task in request.cpp makes a streamed upload task for any stored value that is
// neither bytes nor a file.
std::shared_ptr<UploadRequest> makeStreamUploadRequest(std::shared_ptr<foundation::InputStream> stream,
                                                       const URLConvertible& url, HTTPMethod method = HTTPMethod::post,
                                                       std::optional<HTTPHeaders> headers = std::nullopt);
std::shared_ptr<UploadRequest> makeStreamUploadRequestWithURLRequest(std::shared_ptr<foundation::InputStream> stream,
                                                                     const URLRequestConvertible& urlRequest);

// Streamable::task in request.cpp never calls the adapter, so stream requests go out as given.
std::shared_ptr<StreamRequest> makeStreamRequest(const std::string& hostName, int port);
std::shared_ptr<StreamRequest> makeStreamRequestWithNetService(const NetService& netService);

}  // namespace Duvarel
