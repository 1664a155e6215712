// The location manager: absent by default, and a fix reaching the delegate
// of an updating manager.
#include "platform/dispatch/run_loop.h"
#include "platform/location/manager.h"
#include "../notify/fixture.h"

namespace platform::location::test {
namespace {

using platform::notify::test::DeviceTest;

// Checks that a default device has no location manager class, no services and no factory result,
// and that a device whose profile lists CoreLocation does. On such a device, a manager moves
// authorization from not determined to when-in-use and then to always, and passes locations on to
// its delegate. Recorder stores each delivered coordinate pair and whether the delivery ran on the
// main thread. A location set while the manager is updating arrives only when the main run loop
// runs its pending work. Locations set before start_updating or after stop_updating are never
// recorded.
class Recorder : public ManagerDelegate {
 public:
  // Appends every location in the batch, so one call can add several pairs; on_main reflects only
  // the most recent call.
  void did_update(Manager&, std::vector<Location> locations) override {
    for (const auto& l : locations) fixes.push_back({l.latitude, l.longitude});
    on_main = dispatch::is_main_thread();
  }
  std::vector<std::pair<double, double>> fixes;
  bool on_main = false;
};

class LocationTest : public DeviceTest {};

TEST_F(LocationTest, AbsentByDefault) {
  // A default-constructed profile, which this test expects to leave location services switched
  // off.
  boot_with(os::DeviceProfile{});
  register_runtime_classes();
  // Registering the runtime classes on this profile must leave the manager class out of the shared
  // runtime.
  EXPECT_EQ(rt::Runtime::shared().find(kManagerClass), nullptr);
  EXPECT_FALSE(Manager::services_enabled());
  EXPECT_EQ(Manager::make(), nullptr);
}

TEST_F(LocationTest, FixReachesTheDelegateOfAnUpdatingManager) {
  // The profile's framework list is what brings the manager class and services into existence
  // here.
  boot_with_file(R"({"frameworks": ["UserNotifications", "CoreLocation"]})");
  register_runtime_classes();
  ASSERT_TRUE(Manager::services_enabled());
  auto manager = Manager::make();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->isa().name(), kManagerClass);
  EXPECT_EQ(Manager::authorization_status(), AuthorizationStatus::not_determined);
  // Each request moves the shared status one step: not_determined becomes authorized_when_in_use,
  // and the later always request upgrades it to authorized_always.
  manager->request_when_in_use_authorization();
  EXPECT_EQ(Manager::authorization_status(), AuthorizationStatus::authorized_when_in_use);
  manager->request_always_authorization();
  EXPECT_EQ(Manager::authorization_status(), AuthorizationStatus::authorized_always);

  auto delegate = std::make_shared<Recorder>();
  manager->set_delegate(delegate);
  system::set_location(1, 2);  // not updating yet
  manager->start_updating();
  system::set_location(52.52, 13.40);
  EXPECT_TRUE(delegate->fixes.empty());  // on the main thread's next turn
  // One turn of the main loop delivers exactly the location set while updating; the earlier (1, 2)
  // never shows up.
  dispatch::RunLoop::main().run_pending();
  EXPECT_EQ(delegate->fixes, (std::vector<std::pair<double, double>>{{52.52, 13.40}}));
  EXPECT_TRUE(delegate->on_main);

  // After stop_updating, the (3, 4) location is not recorded even with the loop run, so the count
  // stays at one.
  manager->stop_updating();
  system::set_location(3, 4);
  dispatch::RunLoop::main().run_pending();
  EXPECT_EQ(delegate->fixes.size(), 1u);

  manager->start_updating();
  delegate.reset();  // weak: nothing to call
  system::set_location(5, 6);
  // The only reference to the Recorder is gone, so running the queued delivery must complete
  // without throwing.
  EXPECT_NO_THROW(dispatch::RunLoop::main().run_pending());
}

}  // namespace
}  // namespace platform::location::test
