#pragma once

// vantrel's command line, read in one pass over the arguments. The main flags in front are
// taken as Go's flag package takes them (one or two dashes, the value after "=" or as the next
// argument, "-help=false", flags ending at the first argument that is not one or after "--";
// its texts: "flag provided but not defined: -x"). From the render command on, the arguments
// are taken by the conventions of CLI11, which the command was first written with (a value is
// the rest of "--name=value" or "-nvalue", else the next argument whatever it is; its texts:
// "--job is required"); main flags may follow there again. testdata/command_lines.tsv holds
// 10,500 command lines with what Read makes of them.

#include <optional>
#include <string>
#include <vector>

#include "service/errors/error.h"

namespace command_line {

// What the command line asks for.
struct CommandLine {
  std::optional<std::string> conf;  // the main --conf
  bool help = false;
  bool version = false;
  std::vector<std::string> args;  // what follows the main flags, "render" or "help" among them
  // args name the render command, and neither --help nor --version came before it.
  bool rendering = false;
  bool renderHelp = false;  // the render command's --help
  std::optional<std::string> renderConf;  // the render command's --conf
  std::string job;
  bool offline = false;
};

struct Reading {
  CommandLine line;
  vantrel::errors::Error err;  // the command line is refused, for this reason
  bool renderUsage = false;    // with err: the render command's usage goes with it, not the main one
};

// Reads args (the program's name left out).
Reading Read(const std::vector<std::string>& args);

}  // namespace command_line
