/*
 * Attaches completion handlers to data, upload and download requests, with the overload picked by
 * whether the request type derives from DataRequest or DownloadRequest. Each registration stores
 * the completion, and any serializer, in shared cells that a task-delegate queue operation
 * captures by pointer. Default handlers build their response on the delivery queue itself.
 * Serializer handlers run the serializer and build the response on the task-delegate queue, then
 * pass it to detail::deliver. Download overloads reach the delegate through downloadDelegateOf and
 * give the serializer a file URL rather than in-memory data.
 */
#pragma once
// Response handlers: each registration appends one operation to the request's
// task-delegate queue, which runs once the task has completed. Serializer
// handlers serialize and build their response on that queue; only the
// completion runs on the delivery queue (the main queue when none is given).
// Each operation keeps the request alive until it has run. Registration
// returns the request, so handlers chain:
//   addJSONResponseHandler(addDataResponseHandler(request, {}, f), {}, 4, g);
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "http/request.h"
#include "http/response.h"
#include "http/response_serializer.h"
#include "platform/dispatch/queue.h"

namespace Duvarel {

using DeliveryQueue = std::optional<platform::dispatch::Queue>;

// The request's timeline now: its start time (else now), end time (else now),
// its task delegate's initial response time (else the end time) and now.
Timeline requestTimeline(const Request& request);

namespace detail {

inline platform::dispatch::Queue deliveryQueue(const DeliveryQueue& queue) {
  // An empty optional selects the main queue; a given queue is copied out of it.
  return queue ? *queue : platform::dispatch::Queue::main();
}

// The file a download serializer reads: the destination when one was set, else the temporary file.
std::optional<platform::foundation::Url> downloadedFile(const DownloadTaskDelegate& delegate);
// Never returns null: a task delegate that is not a download delegate is replaced by a fresh one.
std::shared_ptr<DownloadTaskDelegate> downloadDelegateOf(const Request& request);

// The block runs once and is the response's only holder: the completion
// takes the response itself rather than a copy.
template <class Response>
void deliver(const DeliveryQueue& queue, std::shared_ptr<Response> response,
             std::shared_ptr<std::function<void(Response)>> completion) {
  // Both pointers are moved into the block, so the task-delegate operation keeps no reference;
  // async returns before the completion runs.
  deliveryQueue(queue).async([response = std::move(response), completion = std::move(completion)] {
    // An empty completion is skipped rather than called, so a handler registered with {} only
    // holds the request until its operation runs.
    if (*completion) (*completion)(std::move(*response));
  });
}

}  // namespace detail

// ---- data and upload requests ----

template <std::derived_from<DataRequest> R>
std::shared_ptr<R> addDefaultResponseHandler(std::shared_ptr<R> request, DeliveryQueue queue,
                                             std::function<void(DefaultDataResponse)> completion) {
  // The completion sits in a shared cell, so both nested lambdas copy a pointer rather than the
  // function object.
  auto handler = std::make_shared<std::function<void(DefaultDataResponse)>>(std::move(completion));
  // Capturing request by shared_ptr keeps it alive until the operation runs; queue is copied in,
  // so the caller's value need not outlive this call.
  request->taskDelegate()->queue().add([request, queue, handler] {
    // Unlike the serializer overload, the response is built on the delivery queue, so the
    // timeline's serialization time is read there, after any wait for that queue.
    detail::deliveryQueue(queue).async([request, handler] {
      auto delegate = request->taskDelegate();
      // request(), response(), data and error are read at delivery time, not when the
      // task-delegate operation ran.
      DefaultDataResponse response(request->request(), request->response(), delegate->data(), delegate->error(),
                                   requestTimeline(*request));
      response.addMetrics(delegate->metrics());
      if (*handler) (*handler)(std::move(response));
    });
  });
  // Returning the request lets registrations chain, as in the example above.
  return request;
}

// Generic serializer handler for data and upload requests; the named overloads below only choose a
// serializer.
template <std::derived_from<DataRequest> R, class Value>
std::shared_ptr<R> addResponseHandler(std::shared_ptr<R> request, DeliveryQueue queue,
                                      DataResponseSerializer<Value> serializer,
                                      std::function<void(DataResponse<Value>)> completion) {
  // The serializer is held const behind a shared pointer, so the queued lambda copies only the
  // pointer.
  auto cell = std::make_shared<const DataResponseSerializer<Value>>(std::move(serializer));
  auto handler = std::make_shared<std::function<void(DataResponse<Value>)>>(std::move(completion));
  request->taskDelegate()->queue().add([request, queue, cell, handler] {
    // The task has completed: its request, response and data are read once,
    // for the serializer and the response both.
    auto delegate = request->taskDelegate();
    auto urlRequest = request->request();
    auto urlResponse = request->response();
    auto data = delegate->data();
    // The built-in serializers return the delegate's error unchanged as the failure whenever one
    // is present, before looking at the body.
    Result<Value> result = cell->serializeResponse(urlRequest, urlResponse, data, delegate->error());
    // urlRequest, urlResponse and data are moved only after serializeResponse has used them, so
    // the response carries exactly what the serializer saw.
    auto response = std::make_shared<DataResponse<Value>>(std::move(urlRequest), std::move(urlResponse),
                                                          std::move(data), std::move(result), requestTimeline(*request));
    response->addMetrics(delegate->metrics());
    // This operation returns without waiting for the completion, which runs later on the delivery
    // queue.
    detail::deliver(queue, std::move(response), handler);
  });
  return request;
}

template <std::derived_from<DataRequest> R>
std::shared_ptr<R> addDataResponseHandler(std::shared_ptr<R> request, DeliveryQueue queue,
                                          std::function<void(DataResponse<platform::foundation::Bytes>)> completion) {
  // Example: a 204 response gives empty bytes, a 200 with no data fails with inputDataNil, and a
  // 200 with data gives those bytes.
  return addResponseHandler(std::move(request), std::move(queue), DataRequestSerializers::data(), std::move(completion));
}

template <std::derived_from<DataRequest> R>
std::shared_ptr<R> addStringResponseHandler(std::shared_ptr<R> request, DeliveryQueue queue,
                                            std::optional<StringEncoding> encoding,
                                            std::function<void(DataResponse<std::string>)> completion) {
  // The encoding is fixed when the serializer is built; nullopt leaves the choice to each
  // response.
  return addResponseHandler(std::move(request), std::move(queue), DataRequestSerializers::string(encoding),
                            std::move(completion));
}

template <std::derived_from<DataRequest> R>
std::shared_ptr<R> addJSONResponseHandler(std::shared_ptr<R> request, DeliveryQueue queue, unsigned options,
                                          std::function<void(DataResponse<JSONValue>)> completion) {
  // Unlike DataRequestSerializers::json, this handler has no default for options, so callers pass
  // the bits themselves, such as 4 for allowFragments.
  return addResponseHandler(std::move(request), std::move(queue), DataRequestSerializers::json(options),
                            std::move(completion));
}

template <std::derived_from<DataRequest> R>
std::shared_ptr<R> addPropertyListResponseHandler(std::shared_ptr<R> request, DeliveryQueue queue,
                                                  std::uint64_t options,
                                                  std::function<void(DataResponse<JSONValue>)> completion) {
  // The result type is JSONValue, the same as the JSON handler's.
  return addResponseHandler(std::move(request), std::move(queue), DataRequestSerializers::propertyList(options),
                            std::move(completion));
}

// ---- download requests ----

template <std::derived_from<DownloadRequest> R>
std::shared_ptr<R> addDefaultResponseHandler(std::shared_ptr<R> request, DeliveryQueue queue,
                                             std::function<void(DefaultDownloadResponse)> completion) {
  auto handler = std::make_shared<std::function<void(DefaultDownloadResponse)>>(std::move(completion));
  request->taskDelegate()->queue().add([request, queue, handler] {
    detail::deliveryQueue(queue).async([request, handler] {
      // Because downloadDelegateOf never returns null, the fields below are always read from some
      // download delegate.
      auto delegate = detail::downloadDelegateOf(*request);
      // The default download response reports both URLs and any resume data; no file is read.
      DefaultDownloadResponse response(request->request(), request->response(), delegate->temporaryURL(),
                                       delegate->destinationURL(), delegate->resumeData(), delegate->error(),
                                       requestTimeline(*request));
      response.addMetrics(delegate->metrics());
      if (*handler) (*handler)(std::move(response));
    });
  });
  return request;
}

// Like the data overload, but the serializer receives the downloaded file's URL instead of bytes.
template <std::derived_from<DownloadRequest> R, class Value>
std::shared_ptr<R> addResponseHandler(std::shared_ptr<R> request, DeliveryQueue queue,
                                      DownloadResponseSerializer<Value> serializer,
                                      std::function<void(DownloadResponse<Value>)> completion) {
  auto cell = std::make_shared<const DownloadResponseSerializer<Value>>(std::move(serializer));
  auto handler = std::make_shared<std::function<void(DownloadResponse<Value>)>>(std::move(completion));
  request->taskDelegate()->queue().add([request, queue, cell, handler] {
    auto delegate = detail::downloadDelegateOf(*request);
    // downloadedFile picks the destination when one was set, else the temporary file.
    Result<Value> result = cell->serializeResponse(request->request(), request->response(),
                                                   detail::downloadedFile(*delegate), delegate->error());
    // request() and response() are read a second time here instead of being cached as in the data
    // overload.
    auto response = std::make_shared<DownloadResponse<Value>>(
        request->request(), request->response(), delegate->temporaryURL(), delegate->destinationURL(),
        delegate->resumeData(), std::move(result), requestTimeline(*request));
    response->addMetrics(delegate->metrics());
    // The completion runs later on the delivery queue; this operation does not wait for it.
    detail::deliver(queue, std::move(response), handler);
  });
  return request;
}

template <std::derived_from<DownloadRequest> R>
std::shared_ptr<R> addDataResponseHandler(std::shared_ptr<R> request, DeliveryQueue queue,
                                          std::function<void(DownloadResponse<platform::foundation::Bytes>)> completion) {
  // The file is read whole; a 204/205 response still gives empty bytes.
  return addResponseHandler(std::move(request), std::move(queue), DownloadRequestSerializers::data(),
                            std::move(completion));
}

template <std::derived_from<DownloadRequest> R>
std::shared_ptr<R> addStringResponseHandler(std::shared_ptr<R> request, DeliveryQueue queue,
                                            std::optional<StringEncoding> encoding,
                                            std::function<void(DownloadResponse<std::string>)> completion) {
  // The encoding is fixed when the serializer is built; nullopt leaves the choice to each
  // response.
  return addResponseHandler(std::move(request), std::move(queue), DownloadRequestSerializers::string(encoding),
                            std::move(completion));
}

template <std::derived_from<DownloadRequest> R>
std::shared_ptr<R> addJSONResponseHandler(std::shared_ptr<R> request, DeliveryQueue queue, unsigned options,
                                          std::function<void(DownloadResponse<JSONValue>)> completion) {
  // As with data requests, options has no default here, unlike DownloadRequestSerializers::json.
  return addResponseHandler(std::move(request), std::move(queue), DownloadRequestSerializers::json(options),
                            std::move(completion));
}

template <std::derived_from<DownloadRequest> R>
std::shared_ptr<R> addPropertyListResponseHandler(std::shared_ptr<R> request, DeliveryQueue queue,
                                                  std::uint64_t options,
                                                  std::function<void(DownloadResponse<JSONValue>)> completion) {
  return addResponseHandler(std::move(request), std::move(queue), DownloadRequestSerializers::propertyList(options),
                            std::move(completion));
}

}  // namespace Duvarel
