// The free request factories, each forwarding to the shared session manager.
#include "http/module_functions.h"

namespace Duvarel {

// Each call fetches SessionManager::shared() afresh, so the manager current at that moment serves
// the request. Parameters and headers are moved onward, while url and encoding are passed by
// reference.
std::shared_ptr<DataRequest> makeDataRequest(const URLConvertible& url, HTTPMethod method,
                                             std::optional<Parameters> parameters, const ParameterEncoding& encoding,
                                             std::optional<HTTPHeaders> headers) {
  return SessionManager::shared()->makeDataRequest(url, method, std::move(parameters), encoding, std::move(headers));
}
// The request is handed over unconverted, so conversion and its errors are left to the manager.
std::shared_ptr<DataRequest> makeDataRequestWithURLRequest(const URLRequestConvertible& urlRequest) {
  return SessionManager::shared()->makeDataRequestWithURLRequest(urlRequest);
}

// The same forwarding as the data factory, plus the destination, which is moved onward.
std::shared_ptr<DownloadRequest> makeDownloadRequest(const URLConvertible& url, HTTPMethod method,
                                                     std::optional<Parameters> parameters,
                                                     const ParameterEncoding& encoding,
                                                     std::optional<HTTPHeaders> headers,
                                                     DownloadDestination destination) {
  return SessionManager::shared()->makeDownloadRequest(url, method, std::move(parameters), encoding, std::move(headers),
                                                       std::move(destination));
}
// Takes a ready request in place of URL, method, parameters and headers. The destination is still
// moved onward.
std::shared_ptr<DownloadRequest> makeDownloadRequestWithURLRequest(const URLRequestConvertible& urlRequest,
                                                                   DownloadDestination destination) {
  return SessionManager::shared()->makeDownloadRequestWithURLRequest(urlRequest, std::move(destination));
}
// The resume bytes are taken by value and moved onward, so passing an rvalue avoids copying them.
std::shared_ptr<DownloadRequest> makeDownloadRequestResumingWithData(Bytes resumeData, DownloadDestination destination) {
  return SessionManager::shared()->makeDownloadRequestResumingWithData(std::move(resumeData), std::move(destination));
}

// The upload factories take no parameters or encoding, so the body comes only from the file, the
// bytes or the stream. Both URLs are passed by reference.
std::shared_ptr<UploadRequest> makeFileUploadRequest(const foundation::Url& fileURL, const URLConvertible& url,
                                                     HTTPMethod method, std::optional<HTTPHeaders> headers) {
  return SessionManager::shared()->makeFileUploadRequest(fileURL, url, method, std::move(headers));
}
// The file URL and the unconverted request go straight to the manager.
std::shared_ptr<UploadRequest> makeFileUploadRequestWithURLRequest(const foundation::Url& fileURL,
                                                                   const URLRequestConvertible& urlRequest) {
  return SessionManager::shared()->makeFileUploadRequestWithURLRequest(fileURL, urlRequest);
}
// The bytes are taken by value and moved onward, as with resume data.
std::shared_ptr<UploadRequest> makeDataUploadRequest(Bytes data, const URLConvertible& url, HTTPMethod method,
                                                     std::optional<HTTPHeaders> headers) {
  return SessionManager::shared()->makeDataUploadRequest(std::move(data), url, method, std::move(headers));
}
// The same as the data upload, with a ready request in place of URL, method and headers.
std::shared_ptr<UploadRequest> makeDataUploadRequestWithURLRequest(Bytes data, const URLRequestConvertible& urlRequest) {
  return SessionManager::shared()->makeDataUploadRequestWithURLRequest(std::move(data), urlRequest);
}
// The stream's shared_ptr is moved onward, so this call adds no reference of its own beyond the
// parameter.
std::shared_ptr<UploadRequest> makeStreamUploadRequest(std::shared_ptr<foundation::InputStream> stream,
                                                       const URLConvertible& url, HTTPMethod method,
                                                       std::optional<HTTPHeaders> headers) {
  return SessionManager::shared()->makeStreamUploadRequest(std::move(stream), url, method, std::move(headers));
}
// The stream is moved onward with the unconverted request.
std::shared_ptr<UploadRequest> makeStreamUploadRequestWithURLRequest(std::shared_ptr<foundation::InputStream> stream,
                                                                     const URLRequestConvertible& urlRequest) {
  return SessionManager::shared()->makeStreamUploadRequestWithURLRequest(std::move(stream), urlRequest);
}

// The host name and port are forwarded as given, with no check here on their contents or range.
std::shared_ptr<StreamRequest> makeStreamRequest(const std::string& hostName, int port) {
  return SessionManager::shared()->makeStreamRequest(hostName, port);
}
// The service is passed by reference and not copied here.
std::shared_ptr<StreamRequest> makeStreamRequestWithNetService(const NetService& netService) {
  return SessionManager::shared()->makeStreamRequestWithNetService(netService);
}

}  // namespace Duvarel
