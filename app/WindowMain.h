#pragma once

// The window's side of the program, in a module of its own that the program loads only to open the window: a
// subcommand's process loads neither QtWidgets nor QtGui. subcommands lists the subcommands for the help
// text, one per line. Returns the process's exit code.
extern "C" int orvaneWindowMain(int argc, char* argv[], const char* subcommands);

// The module's file name, and the entry's name in it.
#define ORVANE_WINDOW_MODULE "orvane-window.so"
#define ORVANE_WINDOW_ENTRY "orvaneWindowMain"
