// Field values as Qt variants and back: what the item model shows and
// what an editor hands it. One conversion per field type, so a view, a
// delegate or QML sees the value's own Qt type.
//
// Decisions:
// - NULL is an invalid QVariant (QVariant()), never an empty string: a view
//   shows an empty cell and an editor can tell NULL from ''. Writing an
//   invalid or null QVariant sets the field to NULL.
// - Exact decimals (BCD, FMTBcd and unsigned 64-bit columns shown as
//   decimals) are QString in the C locale ("-12.3400" with '.', no group
//   separators): a double would lose digits of a DECIMAL(65,30), Qt has no
//   decimal type, and the text is what both a view and a caller parsing it
//   with QString::toDouble or a decimal library can use unchanged.
// - Dates are QDate, date-times QDateTime in local time without a zone
//   (the server's values carry none), times of day QTime. Qt keeps
//   milliseconds: microseconds beyond them are dropped on the way to Qt.
//   A TIME span beyond a day or below zero ("26:00:00") is no time of day
//   and goes as its text.
// - Bytes and blobs are QByteArray; memos and strings QString from the
//   field's UTF-16 value, so the field decides its code page.
#pragma once

#include <QVariant>

namespace lumo {
class TField;
}

namespace lumo::qt {

// The field's value in the current state of its data set.
QVariant FieldToVariant(const lumo::TField& field);
// Writes `value` into the field (the data set must be editing); raises the
// field's conversion errors.
void VariantToField(const QVariant& value, lumo::TField& field);
// True for the field types whose values are numbers (right-aligned).
bool IsNumericField(const lumo::TField& field) noexcept;

}  // namespace lumo::qt
