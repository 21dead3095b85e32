// Anchor of the resource object library: the embedded files themselves are compiled in
// by Qt's resource compiler beside this file.
