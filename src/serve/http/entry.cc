// The entry point of the server module (orvex-serve.so), which the program
// opens to run `serve` (see serve/module.h). The module holds the listener and
// links the HTTP library; everything else it calls lives in the executable.
#include "serve/module.h"
#include "serve/serve.h"

extern "C" __attribute__((visibility("default"))) const char* orvex_serve_module_build() {
  static const std::string build = orvex::serve_module_build();
  return build.c_str();
}

extern "C" __attribute__((visibility("default"))) bool orvex_serve_module_run(const orvex::ServeSettings& settings,
                                                                              const orvex::DecisionService& service,
                                                                              std::string& error) {
  auto served = orvex::serve(settings, service);
  if (served) return true;
  error = std::move(served.error());
  return false;
}
