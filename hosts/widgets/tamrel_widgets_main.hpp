#pragma once
// The entry of the TamrelWidgets program (tamrel_widgets.cpp describes its flags): takes the
// extension flags, sets up the process's road to the workspace, and hands the widget bundle to
// the widget host.

namespace tamrel {

int widgetsMain(int argc, char** argv);

}  // namespace tamrel
