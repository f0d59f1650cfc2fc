# Eigen 3 (headers only, 3.3 or later). A plain `pip install .` configures in a
# fresh build environment where only an Eigen installed on the system can be
# found; when there is none, stop with what to install instead of CMake's
# generic message about a missing package configuration file.
find_package(Eigen3 3.3 QUIET NO_MODULE)
if(NOT Eigen3_FOUND)
  message(FATAL_ERROR
    "Eigen 3 (3.3 or later) was not found. Install its development package, then build again:\n"
    "  Debian/Ubuntu:   sudo apt-get install libeigen3-dev\n"
    "  Fedora/RHEL:     sudo dnf install eigen3-devel\n"
    "  Arch Linux:      sudo pacman -S eigen\n"
    "  macOS (Homebrew): brew install eigen\n"
    "  conda:           conda install -c conda-forge eigen\n"
    "or point CMake at an Eigen 3 installation with -DEigen3_DIR=<prefix>/share/eigen3/cmake\n"
    "(with pip: pip install . --config-settings=cmake.define.Eigen3_DIR=<prefix>/share/eigen3/cmake).")
endif()
