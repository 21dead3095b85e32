// The working folder and the rule by which an embedded resource becomes a file there.
#pragma once

#include <exception>
#include <functional>
#include <string>

// "APPDATA" (or its Linux stand-in) followed by "/Tolvane".
std::string WorkingFolderPath();

// Writes the embedded resource `resourceName` to `targetPath`, through a temporary file
// renamed into place, then pauses 100 ms. Raises EResNotFound for a missing resource
// and EFCreateError when the file cannot be written.
void ExtractEmbeddedFile(const std::string &resourceName, const std::string &targetPath);

// True when the file at `path` holds exactly the embedded resource's bytes. Used before
// a file from the working folder is started elevated or loaded by a root process.
bool FileMatchesResource(const std::string &resourceName, const std::string &path);

// The steps of the entry point before the application runs: working folder, log,
// "hidapi.dll", current directory. Raises as ExtractEmbeddedFile does, and
// EFCreateError (errno: the creation's own error) when the folder cannot be created.
void PrepareWorkingFolder();

// The entry point's top-level handler for what was thrown during start-up and the event
// loop: reads the last error code first and logs "ERROR: 0x" with it, then hands the
// exception to `show` (the application's exception display). An exception of the
// standard library, the program's own included, is shown with its text; any other
// thrown object as an Exception with empty text.
void HandleTopLevelException(std::exception_ptr thrown, const std::function<void(const std::exception &)> &show);
