// The library's version text, one constant for every place that shows it
// (ormex_version, the SERVER header, the device description). The build
// defines it from the project version.
#ifndef ORMEX_VERSION_H
#define ORMEX_VERSION_H

#ifndef ORMEX_VERSION_TEXT
#error "ORMEX_VERSION_TEXT must be defined by the build (the project version)"
#endif

#endif  // ORMEX_VERSION_H
