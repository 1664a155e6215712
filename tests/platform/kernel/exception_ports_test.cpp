// Emulated exception ports: rights, the handler table and its swap, the
// request a raise delivers (layout, codes, default destination), the reply
// back to the blocked sender, and the failures of each step.
#include <chrono>
#include <cstddef>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/exception_ports.h"
#include "platform/kernel/threads.h"
#include "platform/testing/reset.h"

namespace {

namespace k = platform::kernel;

// Fixture for the emulated exception ports; TearDown resets the shared platform state so ports,
// handlers and blocked senders from one test do not carry into the next.
class ExceptionPortsTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::testing::reset(); }

  // Allocates a receive right and then adds a send right to it, because set_exception_ports and
  // swap_exception_ports reject a port that has only a receive right (see
  // RightsAndMasksAreChecked). It uses EXPECT rather than ASSERT because gtest's ASSERT cannot be
  // used in a function that returns a Port.
  static k::Port receive_right_with_send() {
    k::Port port = k::kPortNull;
    EXPECT_EQ(k::port_allocate(&port), k::kKernSuccess);
    EXPECT_EQ(k::insert_send_right(port), k::kKernSuccess);
    return port;
  }

  // Bounded wait (hangs only) until a thread blocks in receive on the port.
  static bool receiver_waiting(k::Port port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls with yield instead of sleeping. After 30 seconds it gives up and returns false, so the
    // caller's ASSERT fails instead of the test hanging.
    while (k::waiting_receivers_for_testing(port) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

TEST_F(ExceptionPortsTest, LayoutsMatchTheMessageSizes) {
  // These offsets pin the packed request layout the raise test relies on.
  EXPECT_EQ(offsetof(k::ExceptionRequest, descriptor_count), 24u);
  EXPECT_EQ(offsetof(k::ExceptionRequest, thread), 28u);
  EXPECT_EQ(offsetof(k::ExceptionRequest, task), 40u);
  EXPECT_EQ(offsetof(k::ExceptionRequest, ndr), 52u);
  EXPECT_EQ(offsetof(k::ExceptionRequest, exception), 60u);
  EXPECT_EQ(offsetof(k::ExceptionRequest, code_count), 64u);
  EXPECT_EQ(offsetof(k::ExceptionRequest, code), 68u);
  // The two 64-bit codes run from 68 to 84, where the trailer type begins. A request carrying n
  // codes is therefore 68 + 8 * min(n, 2) bytes: 68 with none, 76 with one, 84 with two or more.
  EXPECT_EQ(offsetof(k::ExceptionRequest, trailer_type), 84u);
  // ret_code sits at 32 and is four bytes long, which gives the 36-byte reply size checked after
  // each raise.
  EXPECT_EQ(offsetof(k::ExceptionReply, ret_code), 32u);
}

TEST_F(ExceptionPortsTest, SwapSavesTheReplacedHandlersGroupedByTriple) {
  const k::Port a = receive_right_with_send();
  const k::Port b = receive_right_with_send();
  ASSERT_NE(a, b);
  ASSERT_NE(a, k::task_self());

  // At first every type has no port: one saved entry for the whole mask.
  k::SavedPorts saved;
  // Mask 0x4E holds bits 0x2, 0x4, 0x8 and 0x40. None of them has a handler yet, so all four share
  // one triple (null port, behavior 0, flavor) and collapse into a single saved entry.
  ASSERT_EQ(k::swap_exception_ports(0x4E, a, k::kExceptionDefault | k::kMachExceptionCodes, k::kThreadStateNone, &saved),
            k::kKernSuccess);
  ASSERT_EQ(saved.count, 1u);
  EXPECT_EQ(saved.masks[0], 0x4Eu);
  EXPECT_EQ(saved.ports[0], k::kPortNull);
  EXPECT_EQ(saved.behaviors[0], 0);

  // Two different handlers under the new mask: two entries, in type order.
  ASSERT_EQ(k::set_exception_ports(0x8, b, k::kExceptionDefault, 7), k::kKernSuccess);
  // Before this swap, 0x2 holds a from the first swap, 0x8 holds b with flavor 7 from the set just
  // above, and 0x400 lies outside 0x4E and holds nothing. Three distinct triples give three
  // entries, ordered by bit.
  ASSERT_EQ(k::swap_exception_ports(0x40A, b, 1, 5, &saved), k::kKernSuccess);
  ASSERT_EQ(saved.count, 3u);
  EXPECT_EQ(saved.masks[0], 0x2u);  // bad access: a
  EXPECT_EQ(saved.ports[0], a);
  EXPECT_EQ(saved.behaviors[0], static_cast<int>(k::kExceptionDefault | k::kMachExceptionCodes));
  EXPECT_EQ(saved.flavors[0], k::kThreadStateNone);
  EXPECT_EQ(saved.masks[1], 0x8u);  // arithmetic: b
  EXPECT_EQ(saved.ports[1], b);
  EXPECT_EQ(saved.flavors[1], 7);
  EXPECT_EQ(saved.masks[2], 0x400u);  // crash: none
  EXPECT_EQ(saved.ports[2], k::kPortNull);

  k::Port port = 0;
  int behavior = 0, flavor = 0;
  // After the swap, crash (in 0x40A) maps to b. Breakpoint is in 0x4E but not in 0x40A, so it
  // keeps a.
  ASSERT_TRUE(k::exception_handler(k::kExcCrash, &port, &behavior, &flavor));
  EXPECT_EQ(port, b);
  ASSERT_TRUE(k::exception_handler(k::kExcBreakpoint, &port, &behavior, &flavor));
  EXPECT_EQ(port, a);
  // Type 15 and type 0 fall outside the table, just as bits 0 and 15 are rejected as masks.
  EXPECT_FALSE(k::exception_handler(15, &port, &behavior, &flavor));
  EXPECT_FALSE(k::exception_handler(0, &port, &behavior, &flavor));

  // Putting the saved handlers back, and clearing with no port.
  for (std::uint32_t i = 0; i < saved.count; ++i) {
    // Restoring every saved entry in turn puts 0x8 back to b with flavor 7, which the next lookup
    // confirms.
    EXPECT_EQ(k::set_exception_ports(saved.masks[i], saved.ports[i], saved.behaviors[i], saved.flavors[i]),
              k::kKernSuccess);
  }
  ASSERT_TRUE(k::exception_handler(k::kExcArithmetic, &port, &behavior, &flavor));
  EXPECT_EQ(port, b);
  EXPECT_EQ(flavor, 7);
  // kExcMaskAll with kPortNull clears every type. The lookup still succeeds, but it yields the
  // null port.
  EXPECT_EQ(k::set_exception_ports(k::kExcMaskAll, k::kPortNull, 0, 0), k::kKernSuccess);
  ASSERT_TRUE(k::exception_handler(k::kExcBadAccess, &port, &behavior, &flavor));
  EXPECT_EQ(port, k::kPortNull);
}

TEST_F(ExceptionPortsTest, RightsAndMasksAreChecked) {
  k::Port receiveOnly = k::kPortNull;
  ASSERT_EQ(k::port_allocate(&receiveOnly), k::kKernSuccess);
  k::SavedPorts saved;
  struct Case {
    const char* name;
    std::uint32_t mask;
    k::Port port;
    int expected;
  };
  // Each bad input must fail the same way through both set and swap. Bits 0 and 15 fail as invalid
  // arguments; the other cases fail on the port's rights.
  const Case cases[] = {
      {"bit 0", 0x1, k::kPortNull, k::kKernInvalidArgument},
      {"bit 15", 0x8000, k::kPortNull, k::kKernInvalidArgument},
      {"no send right", 0x2, receiveOnly, k::kKernInvalidRight},
      {"unknown port", 0x2, 0x7777, k::kKernInvalidRight},
      {"the task port", 0x2, k::task_self(), k::kKernInvalidRight},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(k::swap_exception_ports(c.mask, c.port, 1, 5, &saved), c.expected) << c.name;
    EXPECT_EQ(k::set_exception_ports(c.mask, c.port, 1, 5), c.expected) << c.name;
  }
  // 0x7777 was never allocated, so it has no name to add a send right to.
  EXPECT_EQ(k::insert_send_right(0x7777), k::kKernInvalidName);
  EXPECT_EQ(k::port_deallocate(receiveOnly), k::kKernSuccess);
  // Once the receive right is freed, its name is gone: neither a send right nor a second free can
  // use it.
  EXPECT_EQ(k::insert_send_right(receiveOnly), k::kKernInvalidName);
  EXPECT_EQ(k::port_deallocate(receiveOnly), k::kKernInvalidName);

  // The table is finite.
  std::vector<k::Port> ports;
  k::Port port = k::kPortNull;
  // The ASSERT caps the loop, so a table that never fills ends the test instead of looping
  // forever.
  while (k::port_allocate(&port) == k::kKernSuccess) {
    ports.push_back(port);
    ASSERT_LT(ports.size(), 1000u);
  }
  EXPECT_EQ(k::port_allocate(&port), k::kKernNoSpace);
  // Freeing one name makes room for one more allocation.
  EXPECT_EQ(k::port_deallocate(ports.back()), k::kKernSuccess);
  EXPECT_EQ(k::port_allocate(&port), k::kKernSuccess);
}

TEST_F(ExceptionPortsTest, ARaiseDeliversItsRequestAndWaitsForTheReply) {
  const k::Port server = receive_right_with_send();
  k::SavedPorts saved;
  // The same 0x4E mask routes bad access, arithmetic and breakpoint to server.
  ASSERT_EQ(k::swap_exception_ports(0x4E, server, k::kExceptionDefault | k::kMachExceptionCodes, k::kThreadStateNone,
                                    &saved),
            k::kKernSuccess);
  struct Case {
    std::vector<std::int64_t> codes;
    std::uint32_t size;
    int exception;
    int answer;
  };
  // With three codes, code_count is 3 but only two codes are copied, so the size stays at 84.
  const Case cases[] = {
      {{1, 0xdead}, 84, k::kExcBadAccess, k::kKernSuccess},
      {{}, 68, k::kExcBadAccess, k::kKernFailure},
      {{-1}, 76, k::kExcArithmetic, 9},
      {{1, 2, 3}, 84, k::kExcBreakpoint, k::kKernFailure},  // the count as sent; two codes travel
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codes.size());
    // The server side runs on another thread because the raise blocks until a reply arrives.
    auto received = std::async(std::launch::async, [&] {
      k::ExceptionRequest request{};
      EXPECT_EQ(k::receive(server, &request), k::kKernSuccess);
      k::ExceptionReply answer{};
      answer.head.bits = request.head.bits & 0x1F;
      answer.head.size = sizeof answer;
      answer.head.remote_port = request.head.remote_port;
      // Adding 100 to the id lets the raising side check that it got this reply: it expects
      // kExceptionRaiseId + 100.
      answer.head.id = request.head.id + 100;
      answer.ndr = k::kNdrRecord;
      answer.ret_code = c.answer;
      EXPECT_EQ(k::reply(answer), k::kKernSuccess);
      // A second reply finds nobody waiting.
      EXPECT_EQ(k::reply(answer), k::kMachSendInvalidDest);
      return request;
    });
    const k::ThreadId self = k::current_thread_id();
    k::ExceptionReply answer{};
    // The raise returns the reply's ret_code, so the cases answering 9 or kKernFailure expect that
    // value back. The caller's thread id comes back as request.thread.name.
    EXPECT_EQ(k::raise_exception_for_testing(self, c.exception, c.codes, k::task_self(), k::kPortNull, &answer),
              c.answer);
    EXPECT_EQ(answer.head.id, k::kExceptionRaiseId + 100);
    EXPECT_EQ(answer.head.size, 36u);
    const k::ExceptionRequest request = received.get();
    EXPECT_EQ(request.head.bits, k::kMessageBitsComplex | k::kMessageTypeMoveSendOnce);
    EXPECT_EQ(request.head.size, c.size);
    EXPECT_EQ(request.head.local_port, server);
    EXPECT_NE(request.head.remote_port, k::kPortNull);
    EXPECT_EQ(request.head.id, k::kExceptionRaiseId);
    EXPECT_EQ(request.descriptor_count, 2u);
    EXPECT_EQ(request.thread.name, static_cast<k::Port>(self));
    EXPECT_EQ(request.task.name, k::task_self());
    EXPECT_EQ(request.ndr.int_rep, 1);
    EXPECT_EQ(request.exception, c.exception);
    // code_count keeps the count as given even when it exceeds two, so the loop below compares
    // only the codes that travel.
    EXPECT_EQ(request.code_count, c.codes.size());
    for (std::size_t i = 0; i < c.codes.size() && i < 2; ++i) {
      const std::int64_t code = request.code[i];  // packed: copied out before comparing
      EXPECT_EQ(code, c.codes[i]);
    }
    // The reply port is gone once the sender has its answer.
    EXPECT_EQ(k::insert_send_right(request.head.remote_port), k::kKernInvalidName);
  }
}

TEST_F(ExceptionPortsTest, DestinationsAndReceiveFailures) {
  const k::Port server = receive_right_with_send();
  const k::Port other = receive_right_with_send();
  ASSERT_EQ(k::set_exception_ports(0x2, server, 1, 5), k::kKernSuccess);
  const std::int64_t codes[] = {1, 2};

  // A type without a handler, or an unknown port: nothing to send to.
  EXPECT_EQ(k::raise_exception_for_testing(1, k::kExcArithmetic, codes), k::kMachSendInvalidDest);
  // An explicit destination that was never allocated also fails, and the registered handler is not
  // used in its place.
  EXPECT_EQ(k::raise_exception_for_testing(1, k::kExcBadAccess, codes, k::task_self(), 0x7777),
            k::kMachSendInvalidDest);

  // An explicit port wins over the handler; a foreign task travels as given.
  auto received = std::async(std::launch::async, [&] {
    k::ExceptionRequest request{};
    EXPECT_EQ(k::receive(other, &request), k::kKernSuccess);
    k::ExceptionReply answer{};
    answer.head.remote_port = request.head.remote_port;
    answer.ret_code = k::kKernSuccess;
    EXPECT_EQ(k::reply(answer), k::kKernSuccess);
    return request;
  });
  // Thread 42 and task 0x999 are not checked against any table; they are copied into the request
  // as given.
  EXPECT_EQ(k::raise_exception_for_testing(42, k::kExcBadAccess, codes, 0x999, other), k::kKernSuccess);
  const k::ExceptionRequest request = received.get();
  EXPECT_EQ(request.head.local_port, other);
  EXPECT_EQ(request.task.name, 0x999u);
  EXPECT_EQ(request.thread.name, 42u);

  // Receive on no receive right; a port freed under a waiting receiver.
  k::ExceptionRequest unused{};
  EXPECT_EQ(k::receive(0x7777, &unused), k::kMachRcvInvalidName);
  auto waiting = std::async(std::launch::async, [&] {
    k::ExceptionRequest r{};
    return k::receive(server, &r);
  });
  // Wait until the receiver is actually blocked. Freeing the port earlier would only test a
  // receive on a missing name.
  ASSERT_TRUE(receiver_waiting(server));
  EXPECT_EQ(k::port_deallocate(server), k::kKernSuccess);
  EXPECT_EQ(waiting.get(), k::kMachRcvPortDied);

  // A sender whose request was taken but never answered is freed when its
  // reply port goes (a reset frees them all).
  auto sender = std::async(std::launch::async,
                           [&] { return k::raise_exception_for_testing(1, k::kExcBadAccess, codes, k::task_self(), other); });
  k::ExceptionRequest taken{};
  ASSERT_EQ(k::receive(other, &taken), k::kKernSuccess);
  // Freeing the reply port abandons the unanswered request, and the blocked raise returns
  // kMachSendInvalidDest.
  EXPECT_EQ(k::port_deallocate(taken.head.remote_port), k::kKernSuccess);
  EXPECT_EQ(sender.get(), k::kMachSendInvalidDest);
}

TEST_F(ExceptionPortsTest, ResetWakesABlockedReceiver) {
  const k::Port server = receive_right_with_send();
  auto waiting = std::async(std::launch::async, [&] {
    k::ExceptionRequest r{};
    return k::receive(server, &r);
  });
  ASSERT_TRUE(receiver_waiting(server));
  // Besides waking the receiver with kMachRcvPortDied, the reset clears the handler table, as the
  // lookup below shows.
  k::reset_exception_ports_for_testing();
  EXPECT_EQ(waiting.get(), k::kMachRcvPortDied);
  k::Port port = 0;
  // exception_handler accepts null for the behavior and flavor outputs.
  ASSERT_TRUE(k::exception_handler(k::kExcBadAccess, &port, nullptr, nullptr));
  EXPECT_EQ(port, k::kPortNull);
}

}  // namespace
