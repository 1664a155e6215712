// The dialog queue: one dialog on screen at a time, answers handed back after
// the tap, then the next one shown.
#include "push/client/dialog.h"

#include "platform/base/guarded_slot.h"
#include "platform/dispatch/dispatch.h"
#include "platform/ui/application.h"
#include "platform/ui/view.h"
#include "push/client/utilities.h"

namespace push {

namespace dispatch = platform::dispatch;

OSDialogRequest::OSDialogRequest(std::string title_, std::string message_, std::optional<std::string> actionTitle_,
                                 std::string cancelTitle_, OSDialogCompletion completion_)
    : title(std::move(title_)),
      message(std::move(message_)),
      actionTitle(std::move(actionTitle_)),
      cancelTitle(std::move(cancelTitle_)),
      completion(std::move(completion_)) {}

namespace {

platform::GuardedSlot<std::shared_ptr<RerAvirorDialogController>>& dialogSlot() {
  static platform::GuardedSlot<std::shared_ptr<RerAvirorDialogController>> slot;
  return slot;
}

}  // namespace

// The lazy creation runs inside the slot's update, so concurrent first callers share one instance;
// it is held by shared_ptr because presentDialogWithTitle and delayResult call shared_from_this.
std::shared_ptr<RerAvirorDialogController> RerAvirorDialogController::sharedInstance() {
  return dialogSlot().update([](std::shared_ptr<RerAvirorDialogController>& instance) {
    if (!instance) instance.reset(new RerAvirorDialogController());
    return instance;
  });
}

// Only the slot is cleared; blocks already queued on the main queue hold their own reference to
// the old controller and still run.
void RerAvirorDialogController::resetForTesting() { dialogSlot().set(nullptr); }

void RerAvirorDialogController::presentDialogWithTitle(std::string title, std::string message,
                                                       std::optional<std::string> actionTitle,
                                                       std::string cancelTitle, OSDialogCompletion completion) {
  auto request = std::make_shared<OSDialogRequest>(std::move(title), std::move(message), std::move(actionTitle),
                                                   std::move(cancelTitle), std::move(completion));
  // queue_ is touched only on the main queue. A size of 1 after the push means nothing was on
  // show, so this request is displayed at once; otherwise it waits for delayResult to pop those
  // before it. Example: two quick requests: the first shows, the second sees size 2 and waits.
  dispatch::Queue::main().async([self = shared_from_this(), request] {
    self->queue_.push_back(request);
    if (self->queue_.size() <= 1) self->displayDialog(request);
  });
}

void RerAvirorDialogController::displayDialog(const std::shared_ptr<OSDialogRequest>& request) {
  // The alert's handlers hold weak references so a shown alert does not keep the controller alive;
  // cancel reports false and the optional action reports true.
  if (isIOSVersionGreaterOrEqual(8.0)) {
    auto alert = ui::AlertController::make(request->title, request->message, 1);
    std::weak_ptr<RerAvirorDialogController> weak = weak_from_this();
    alert->add_action({request->cancelTitle, 1, [weak](const ui::AlertAction&) {
                         if (auto self = weak.lock()) self->delayResult(false);
                       }});
    if (request->actionTitle) {
      alert->add_action({*request->actionTitle, 0, [weak](const ui::AlertAction&) {
                           if (auto self = weak.lock()) self->delayResult(true);
                         }});
    }
    ui::Application* app = ui::Application::shared();
    ui::Window* window = app ? app->key_window() : nullptr;
    ui::ViewController* root = window ? window->root_view_controller() : nullptr;
    if (root) root->present(alert, true, nullptr);
  } else {
    // In the older alert view the cancel title is button 0 and the action, if any, button 1, which
    // did_dismiss turns into true.
    std::vector<std::string> others;
    if (request->actionTitle) others.push_back(*request->actionTitle);
    auto alertView = std::make_shared<ui::AlertView>(request->title, request->message, weak_from_this(),
                                                     request->cancelTitle, std::move(others));
    alertView->show();
  }
}

void RerAvirorDialogController::did_dismiss(ui::AlertView&, int buttonIndex) { delayResult(buttonIndex > 0); }

// The completion runs while its request is still at the front; only then is it popped and the next
// one shown. The empty check covers a result when nothing is queued, and a request may carry no
// completion, as log dialogs pass none.
void RerAvirorDialogController::delayResult(bool result) {
  dispatch::Queue::main().after(dispatch::Duration(kResultDelaySeconds), [self = shared_from_this(), result] {
    if (self->queue_.empty()) return;
    auto current = self->queue_.front();
    if (current->completion) current->completion(result);
    self->queue_.pop_front();
    if (!self->queue_.empty()) self->displayDialog(self->queue_.front());
  });
}

}  // namespace push
