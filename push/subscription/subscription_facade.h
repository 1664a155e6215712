#pragma once
// The facade's subscription part (`RerAviror` gathers it, push/reraviror.h).
// It only gathers the subscription area's named types, each in its own header
// with its own source:
//   state_objects.h  RerAvirorStateObjects  state objects, observers, the snapshot, the player-id shortcuts
//   token.h          RerAvirorToken         the push token, notification types, the ids-available block
//   registration.h   RerAvirorRegistration  registration, the updates it sends and what starts them
//   prompt.h         RerAvirorPrompt        the prompt, the location switch, the hashed e-mail sync
//   email.h          RerAvirorEmail         setting and logging out the e-mail address
//   tags.h           RerAvirorTags          tags, posting, the delayed-work target
// and adds clearStatics. It serves callers outside push (through the facade);
// code inside push includes the owning type's header.
// Any thread: each type says where its calls belong.
#include "push/subscription/email.h"
#include "push/subscription/prompt.h"
#include "push/subscription/registration.h"
#include "push/subscription/state_objects.h"
#include "push/subscription/tags.h"
#include "push/subscription/token.h"

namespace push {

class RerAvirorSubscription : public RerAvirorStateObjects,
                              public RerAvirorToken,
                              public RerAvirorRegistration,
                              public RerAvirorPrompt,
                              public RerAvirorEmail,
                              public RerAvirorTags {
 public:
  // The start-up statics and the state objects back to load values, once
  // queued registration work has ended (tests and a fresh start).
  static void clearStatics();
};

}  // namespace push
