#include "platform/widgets/Image.h"

#include <QPaintEvent>

// Placeholder: the preview's own implementation replaces this file.
class TPicture {};

TImage::TImage(QWidget* parent) : QWidget(parent) {}
TImage::~TImage() = default;
void TImage::loadFromFile(const std::string&) {}
bool TImage::hasPicture() const { return picture_ != nullptr; }
void TImage::paintEvent(QPaintEvent*) {}
