// TamrelWidgets: the widget extension in a process of its own, handed to the widget host.
//
//   TamrelWidgets <extension flags> [host flags] --demo OUTDIR
//       The gallery, then every widget in every family from a fresh load, drawn to OUTDIR; then a
//       checklist item ticked from its widget (the completion is sent and every timeline
//       reloaded and drawn again) and the widgets' links tapped. Prints what it did; exits 1
//       when a step failed.
//   TamrelWidgets <extension flags> [host flags] --out OUTDIR [--run-for SECONDS]
//       Draws every widget to OUTDIR, then follows the timelines' reload policies, drawing again
//       after each reload, until SIGINT/SIGTERM or SECONDS have passed.
//   TamrelWidgets [host flags] --sheet FILE
//       One picture of the gallery (every widget's preview in every family); with --demo, drawn
//       after the demo's steps.
//
// Extension flags: --keychain DIR --access-group GROUP --connect-to HOST:PORT --ca-file PEM.
// Host flags: --locale ID (en_US) --time-zone NAME (UTC) --clock 12|24 --now SECONDS --redacted.

#include <cstdio>

#include "hosts/widgets/tamrel_widgets_main.hpp"

int main(int argc, char** argv) {
  return tamrel::widgetsMain(argc, argv);
}
