// The wizard's pictures, built into the program from assets/ui (drawn by
// assets/ui/make_ui_pictures.py).
#pragma once
#include <string_view>

// The BMP file image of the picture of that file name; empty when there is
// none.
std::string_view UiPicture(std::string_view AName);
