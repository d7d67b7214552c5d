// The seven ways a stub can carry one unary call, as one function per form,
// so that a test can run the same call through every form.
#ifndef TESSADON_TESTS_RPC_CALL_FORMS_H_
#define TESSADON_TESTS_RPC_CALL_FORMS_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <utility>

#include "await_completion.h"
#include "byte_buffers.h"
#include "gens/devmgt.grpc.pb.h"
#include "loopback_server.h"

namespace tessadon_test {

// The two raw values hand the stub a ByteBuffer in place of the typed request. CallInForm needs
// one branch for each value and FormName one label.
enum class Form {
  kBlocking,
  kAsync,
  kPrepareAsync,
  kCallback,
  kCallbackRawRequest,
  kReactor,
  kReactorRawRequest,
};

// Tests loop over this array and match the peer's record by index, so the order here is the order
// of the calls. A value added to Form must be added here too, or those loops skip it.
constexpr Form kAllForms[] = {
    Form::kBlocking,           Form::kAsync,
    Form::kPrepareAsync,       Form::kCallback,
    Form::kCallbackRawRequest, Form::kReactor,
    Form::kReactorRawRequest,
};

inline const char* FormName(Form form) {
  switch (form) {
    case Form::kBlocking:
      return "blocking";
    case Form::kAsync:
      return "async";
    case Form::kPrepareAsync:
      return "prepare_async";
    case Form::kCallback:
      return "callback";
    case Form::kCallbackRawRequest:
      return "callback_raw_request";
    case Form::kReactor:
      return "reactor";
    case Form::kReactorRawRequest:
      return "reactor_raw_request";
  }
  // Reached only with a value that is none of the enumerators.
  return "?";
}

// The final status of a call, and for the asynchronous forms the ok flag of
// its completion on the queue (always true for the other forms).
struct CallOutcome {
  grpc::Status status;
  bool completion_ok = true;
};

// One method of a service, bound by name to each of its stub operations.
// Overload resolution in Callback picks forms 1 to 4 by argument types.
#define TESSADON_TEST_METHOD(Traits, ServiceClass, method, RequestType, \
                             ResponseType)                              \
  struct Traits {                                                       \
    using Service = ::com::quorvel::tessadon::hisi::ServiceClass;       \
    using Request = ::com::quorvel::tessadon::hisi::RequestType;        \
    using Response = ::com::quorvel::tessadon::hisi::ResponseType;      \
    static constexpr const char* kPath =                                \
        "/com.quorvel.tessadon.hisi." #ServiceClass "/" #method;        \
    template <class... Args>                                            \
    static grpc::Status Blocking(Service::Stub& stub, Args&&... args) { \
      return stub.method(std::forward<Args>(args)...);                  \
    }                                                                   \
    template <class... Args>                                            \
    static auto Async(Service::Stub& stub, Args&&... args) {            \
      return stub.Async##method(std::forward<Args>(args)...);           \
    }                                                                   \
    template <class... Args>                                            \
    static auto PrepareAsync(Service::Stub& stub, Args&&... args) {     \
      return stub.PrepareAsync##method(std::forward<Args>(args)...);    \
    }                                                                   \
    template <class... Args>                                            \
    static void Callback(Service::Stub& stub, Args&&... args) {         \
      stub.async()->method(std::forward<Args>(args)...);                \
    }                                                                   \
  }

// The path joins the package, the service and the method, here
// "/com.quorvel.tessadon.hisi.DeviceManagment/login". Both names are taken as spelled in the
// macro's arguments, so a misspelling fails to compile.
TESSADON_TEST_METHOD(LoginMethod, DeviceManagment, login, UserMessage,
                     StatusResponse);
TESSADON_TEST_METHOD(GetDeviceInfoMethod, DeviceManagment, get_device_info,
                     EmptyMessage, DeviceInfoResponse);
TESSADON_TEST_METHOD(PostPlateInfoMethod, DeviceCommunication, post_plate_info,
                     PlateInfoRequest, StatusResponse);

#undef TESSADON_TEST_METHOD

namespace internal {

// Passes the final status from OnDone to a promise, so that the reactor forms can be awaited in
// the same way as the callback forms.
class PromisingReactor : public grpc::ClientUnaryReactor {
 public:
  explicit PromisingReactor(std::shared_ptr<std::promise<grpc::Status>> done)
      : done_(std::move(done)) {}
  void OnDone(const grpc::Status& status) override {
    // The waiting test may destroy this reactor as soon as the value is set.
    std::shared_ptr<std::promise<grpc::Status>> done = done_;
    // The local copy keeps the promise alive until set_value returns, even if the reactor and its
    // own pointer are already gone.
    done->set_value(status);
  }

 private:
  std::shared_ptr<std::promise<grpc::Status>> done_;
};

// Waits for the one completion of a call that has already been started on cq, then empties the
// queue. The reader is taken by reference and stays with the caller, so it outlives the wait.
template <class Response, class Reader>
CallOutcome Finish(Reader& reader, grpc::CompletionQueue& cq,
                   Response* response) {
  CallOutcome outcome;
  // Only the address of this variable is used, to recognise the call's completion on the queue.
  int tag = 0;
  reader->Finish(response, &outcome.status, &tag);
  void* got = nullptr;
  const grpc::CompletionQueue::NextStatus next =
      cq.AsyncNext(&got, &outcome.completion_ok,
                   std::chrono::system_clock::now() + kCompletionBound);
  // A timeout and a queue shutdown both differ from GOT_EVENT. Returning here would leave the
  // runtime with pointers to the dead outcome and tag, so the process stops instead.
  if (next != grpc::CompletionQueue::GOT_EVENT || got != &tag) {
    std::fprintf(stderr, "an asynchronous call never completed\n");
    std::abort();
  }
  // A completion queue must be shut down and drained before it is destroyed. Next returns false
  // once nothing is left, which ends the loop.
  cq.Shutdown();
  bool ok = false;
  while (cq.Next(&got, &ok)) {
  }
  return outcome;
}

}  // namespace internal

// Runs one call of method M in the given form with a fresh context. The raw
// forms send the request's bytes as they are, complete or not.
template <class M>
CallOutcome CallInForm(Form form, typename M::Service::Stub& stub,
                       const typename M::Request& request,
                       typename M::Response* response) {
  // A ClientContext serves a single call and must outlive it, so each branch below waits for the
  // completion before it returns.
  CallContext context;
  // A promise cannot be copied, but a std::function needs a copyable target, so the callback holds
  // a shared pointer to it. That also keeps the promise alive for as long as the callback exists.
  auto done = std::make_shared<std::promise<grpc::Status>>();
  auto finish = [done](grpc::Status status) {
    done->set_value(std::move(status));
  };
  // The partial serialiser does not insist on required fields. The buffer is declared outside the
  // switch so that it lives until the raw forms have finished.
  const grpc::ByteBuffer raw = ToByteBuffer(request.SerializePartialAsString());
  switch (form) {
    case Form::kBlocking:
      return {M::Blocking(stub, &context, request, response)};
    case Form::kAsync: {
      grpc::CompletionQueue cq;
      auto reader = M::Async(stub, &context, request, &cq);
      return internal::Finish(reader, cq, response);
    }
    case Form::kPrepareAsync: {
      grpc::CompletionQueue cq;
      auto reader = M::PrepareAsync(stub, &context, request, &cq);
      // PrepareAsync only sets the call up, whereas Async above has already started it. Without
      // this line Finish would wait for a call that never began.
      reader->StartCall();
      return internal::Finish(reader, cq, response);
    }
    case Form::kCallback:
      M::Callback(stub, &context, &request, response,
                  std::function<void(grpc::Status)>(finish));
      return {AwaitCompletion(done->get_future())};
    case Form::kCallbackRawRequest:
      // The ByteBuffer pointer selects the raw overload, which has no typed request to check. The
      // response is still parsed as the typed message.
      M::Callback(stub, &context, &raw, response,
                  std::function<void(grpc::Status)>(finish));
      return {AwaitCompletion(done->get_future())};
    case Form::kReactor: {
      // The reactor lives in this block, so the wait below is what keeps it alive until OnDone has
      // delivered the status.
      internal::PromisingReactor reactor(done);
      M::Callback(stub, &context, &request, response, &reactor);
      reactor.StartCall();
      return {AwaitCompletion(done->get_future())};
    }
    case Form::kReactorRawRequest: {
      internal::PromisingReactor reactor(done);
      M::Callback(stub, &context, &raw, response, &reactor);
      reactor.StartCall();
      return {AwaitCompletion(done->get_future())};
    }
  }
  return {grpc::Status(grpc::StatusCode::INTERNAL, "unknown call form")};
}

}  // namespace tessadon_test

#endif  // TESSADON_TESTS_RPC_CALL_FORMS_H_
