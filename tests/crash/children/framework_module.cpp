// The shared object the image-list tests open as "<tmp>/Foo.framework/Foo".
extern "C" int crash_framework_module_answer() { return 42; }
