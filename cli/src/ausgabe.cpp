#include "ausgabe.hpp"
