// help and -h: the help text, also printed after an unknown command.
#include "main/help.h"

#include <iostream>

#include "commons/hosted.h"
#include "main/commands.h"

namespace orvex {

// Builds the usage text as a single string, then writes it to standard output. The building is
// kept apart from the printing, so the text can be had without any output being made. Nothing is
// read from the arguments, the configuration or the environment, so the result is the same on
// every call.
std::string help_text() {
  std::string text =
      "orvex — the decision cache for Zarn-class models\n"
      "\n"
      "usage:\n"
      "  orvex demo                                              try it in one command (no setup)\n"
      "  orvex decide  --schema <id[@v]> --state <file|->  [--model M] [--json]\n"
      "  orvex recall  --schema <id[@v]> --state <file|->  [--model M] [--json]   (exit 3 on miss)\n"
      "  orvex publish [--schema <id>] [--gist]                   bundle your cache(s) to share (free)\n"
      "  orvex publish --remote                                    push your cache to the global index (free)\n"
      "  orvex add <url|file.orvex.json>                        merge someone's shared cache\n"
      "  orvex use     --schema <id> --state <file>               recall from the global index\n"
      "  orvex serve   [--port 9000]                              local decide/recall API for your app\n"
      "  orvex replay  --schema <id> --cases <file.jsonl>\n"
      "  orvex schemas\n"
      "  orvex stats\n"
      "  orvex market | usage | earnings | wallet [deposit <micros>]\n"
      "  orvex version\n"
      "\n"
      "schemas load from ./orvex.schemas.json or ~/.orvex/schemas/*.json\n"
      "backend via env ORVEX_BACKEND=local|zarn|mock (default local)\n";
  text += "hosted API via env ORVEX_API_URL (default ";
  // Appended on its own because adjacent string literals join at compile time, while a named
  // constant can't take part in that. The address shown is the built-in default, even when
  // ORVEX_API_URL is set.
  text += kDefaultApiUrl;
  text += ") + ORVEX_API_KEY\n";
  return text;
}

int cmd_help(const Context&) {
  std::cout << help_text();
  return kExitSuccess;
}

}  // namespace orvex
