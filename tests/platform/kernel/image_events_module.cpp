// A small shared object the loader tests open and close.
extern "C" int image_events_module_answer() { return 42; }
