// Stand-ins for a broken dialog module: one whose entry point answers another version (and binds
// nothing), and one without the entry point.
namespace nobrix {
struct DialogPort;
struct DialogModuleCalls;
}

#ifdef NOBRIX_FAKE_OTHER_VERSION
extern "C" __attribute__((visibility("default"))) const char* nobrix_dialog_module_bind(const char*,
                                                                                       nobrix::DialogPort*,
                                                                                       nobrix::DialogModuleCalls*) {
    return "0.0.0.0/0";
}
#else
extern "C" __attribute__((visibility("default"))) int nobrix_dialog_module_something_else() { return 0; }
#endif
