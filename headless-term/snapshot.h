// Snapshots: the visible screen, the cursor and the image placements of a
// terminal as plain records with JSON field tables, at one of three levels
// of detail, and the pixel data of one stored image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"

namespace vormel::headlessterm {

// "styled" fills the segments of each line, "full" its cells; any other
// value gives the text alone.
using SnapshotDetail = std::string;
// The three detail values are plain C strings compared against a std::string. The tests pass
// SnapshotDetailText and also an empty string, and both give text-only lines.
inline constexpr const char* SnapshotDetailText = "text";
inline constexpr const char* SnapshotDetailStyled = "styled";
inline constexpr const char* SnapshotDetailFull = "full";

// Visible screen size in cells. The tests expect it to marshal as {"rows":2,"cols":3} for a 2x3
// terminal.
struct SnapshotSize {
  int Rows = 0;
  int Cols = 0;
  VORMEL_JSON(SnapshotSize, "headlessterm.SnapshotSize", json::F(&S::Rows, "rows"), json::F(&S::Cols, "cols"));
};

// Row and Col are zero-based, and no field is OmitEmpty, so all four keys are always written. In
// the tests, writing "ab" on a 2x3 screen leaves Col at 2. Style follows the cursor-shape
// parameter: 0 to 2 give "block", 3 and 4 give "underline", 5 and 6 give "bar". The blinking and
// steady variants are not told apart.
struct SnapshotCursor {
  int Row = 0;
  int Col = 0;
  bool Visible = false;
  std::string Style;  // "block", "underline" or "bar"
  VORMEL_JSON(SnapshotCursor, "headlessterm.SnapshotCursor", json::F(&S::Row, "row"), json::F(&S::Col, "col"),
              json::F(&S::Visible, "visible"), json::F(&S::Style, "style"));
};

// Every field is OmitEmpty, so an all-default value marshals as {} and only the set fields appear,
// in declaration order. The defaulted operator== lets tests compare whole attribute sets in one
// check.
struct SnapshotAttrs {
  bool Bold = false;
  bool Dim = false;
  bool Italic = false;
  std::string Underline;  // "single", "double", "curly", "dotted", "dashed" or empty
  std::string Blink;      // "slow", "fast" or empty
  bool Reverse = false;
  bool Hidden = false;
  bool Strikethrough = false;
  bool operator==(const SnapshotAttrs&) const = default;
  VORMEL_JSON(SnapshotAttrs, "headlessterm.SnapshotAttrs", json::F(&S::Bold, "bold", json::OmitEmpty),
              json::F(&S::Dim, "dim", json::OmitEmpty), json::F(&S::Italic, "italic", json::OmitEmpty),
              json::F(&S::Underline, "underline", json::OmitEmpty), json::F(&S::Blink, "blink", json::OmitEmpty),
              json::F(&S::Reverse, "reverse", json::OmitEmpty), json::F(&S::Hidden, "hidden", json::OmitEmpty),
              json::F(&S::Strikethrough, "strikethrough", json::OmitEmpty));
};

// ID is omitted from JSON when empty. URI is always written, even when it is empty.
struct SnapshotLink {
  std::string ID;
  std::string URI;
  bool operator==(const SnapshotLink&) const = default;
  VORMEL_JSON(SnapshotLink, "headlessterm.SnapshotLink", json::F(&S::ID, "id", json::OmitEmpty),
              json::F(&S::URI, "uri"));
};

// The cell's share of a placed image, plus the scale applied to it. In the tests, a 10x20 image
// placed on a single cell has U1 equal to 1.0. ImageID and PlacementID match the ID and
// PlacementID of the corresponding SnapshotImage entry.
struct SnapshotCellImage {
  std::uint32_t ImageID = 0;
  std::uint32_t PlacementID = 0;
  float U0 = 0, V0 = 0, U1 = 0, V1 = 0;
  float ScaleX = 0, ScaleY = 0;
  VORMEL_JSON(SnapshotCellImage, "headlessterm.SnapshotCellImage", json::F(&S::ImageID, "image_id"),
              json::F(&S::PlacementID, "placement_id"), json::F(&S::U0, "u0"), json::F(&S::V0, "v0"),
              json::F(&S::U1, "u1"), json::F(&S::V1, "v1"), json::F(&S::ScaleX, "scale_x"),
              json::F(&S::ScaleY, "scale_y"));
};

// A run of cells with equal presentation.
struct SnapshotSegment {
  // Text keeps the run's trailing blanks: an 8-column row holding "red" yields a second segment of
  // five spaces. Fg and Bg are "#rrggbb" strings built from the resolved colours, so they are
  // filled even when the default colour is in use.
  std::string Text;
  std::string Fg;
  std::string Bg;
  std::string UnderlineColor;
  std::optional<SnapshotAttrs> Attributes;  // absent when no attribute is set
  std::optional<SnapshotLink> Hyperlink;
  VORMEL_JSON(SnapshotSegment, "headlessterm.SnapshotSegment", json::F(&S::Text, "text"),
              json::F(&S::Fg, "fg", json::OmitEmpty), json::F(&S::Bg, "bg", json::OmitEmpty),
              json::F(&S::UnderlineColor, "underline_color", json::OmitEmpty),
              json::F(&S::Attributes, "attrs", json::OmitEmpty), json::F(&S::Hyperlink, "hyperlink", json::OmitEmpty));
};

// Unlike a segment, a cell always writes "char", "fg" and "bg". Wide marks the first cell of a
// double-width character, and WideSpacer marks the cell after it, whose Char is not the character.
struct SnapshotCell {
  std::string Char;
  std::string Fg;
  std::string Bg;
  std::string UnderlineColor;
  std::optional<SnapshotAttrs> Attributes;
  std::optional<SnapshotLink> Hyperlink;
  std::optional<SnapshotCellImage> Image;
  bool Wide = false;
  bool WideSpacer = false;
  VORMEL_JSON(SnapshotCell, "headlessterm.SnapshotCell", json::F(&S::Char, "char"), json::F(&S::Fg, "fg"),
              json::F(&S::Bg, "bg"), json::F(&S::UnderlineColor, "underline_color", json::OmitEmpty),
              json::F(&S::Attributes, "attrs", json::OmitEmpty), json::F(&S::Hyperlink, "hyperlink", json::OmitEmpty),
              json::F(&S::Image, "image", json::OmitEmpty), json::F(&S::Wide, "wide", json::OmitEmpty),
              json::F(&S::WideSpacer, "wide_spacer", json::OmitEmpty));
};

// Text drops trailing blanks, so "ab" on a 3-column row gives "ab" and an empty row gives "".
// Segments are filled only at "styled" detail and Cells only at "full" detail. Both are OmitEmpty,
// so a text-level line marshals as {"text":...} alone.
struct SnapshotLine {
  std::string Text;
  std::vector<SnapshotSegment> Segments;
  std::vector<SnapshotCell> Cells;
  VORMEL_JSON(SnapshotLine, "headlessterm.SnapshotLine", json::F(&S::Text, "text"),
              json::F(&S::Segments, "segments", json::OmitEmpty), json::F(&S::Cells, "cells", json::OmitEmpty));
};

// One entry per image placement. Row and Col are the zero-based top-left cell, Rows and Cols the
// span in cells, and PixelWidth and PixelHeight the stored image's size. z_index is always
// written, even when it is 0.
struct SnapshotImage {
  std::uint32_t ID = 0;           // the image
  std::uint32_t PlacementID = 0;  // the placement
  int Row = 0, Col = 0, Rows = 0, Cols = 0;
  std::uint32_t PixelWidth = 0, PixelHeight = 0;
  std::int32_t ZIndex = 0;
  VORMEL_JSON(SnapshotImage, "headlessterm.SnapshotImage", json::F(&S::ID, "id"),
              json::F(&S::PlacementID, "placement_id"), json::F(&S::Row, "row"), json::F(&S::Col, "col"),
              json::F(&S::Rows, "rows"), json::F(&S::Cols, "cols"), json::F(&S::PixelWidth, "pixel_width"),
              json::F(&S::PixelHeight, "pixel_height"), json::F(&S::ZIndex, "z_index"));
};

// Lines has one entry per screen row and is always written. "images" appears only when at least
// one placement exists.
struct Snapshot {
  SnapshotSize Size;
  SnapshotCursor Cursor;
  std::vector<SnapshotLine> Lines;
  std::vector<SnapshotImage> Images;
  VORMEL_JSON(Snapshot, "headlessterm.Snapshot", json::F(&S::Size, "size"), json::F(&S::Cursor, "cursor"),
              json::F(&S::Lines, "lines"), json::F(&S::Images, "images", json::OmitEmpty));
};

// The pixels of one image.
struct ImageSnapshot {
  // Width and Height are in pixels. The test expects a transmitted 24-bit pixel to come back as
  // four bytes in Data, so three-byte pixels gain a fourth channel on the way out.
  std::uint32_t ID = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::string Format;  // always "rgba"
  std::string Data;    // RGBA, 4 bytes a pixel, in padded standard base64
  VORMEL_JSON(ImageSnapshot, "headlessterm.ImageSnapshot", json::F(&S::ID, "id"), json::F(&S::Width, "width"),
              json::F(&S::Height, "height"), json::F(&S::Format, "format"), json::F(&S::Data, "data"));
};

}  // namespace vormel::headlessterm
