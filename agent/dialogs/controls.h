// The dialogs' own controls: keypad keys whose captions stay enciphered outside painting, the field
// that shows keyed digits, coloured labels and edits, and the countdown bar.
#pragma once

#include <string_view>

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <QWidget>

#include <cstdint>

namespace nobrix {

// Reveals a protected caption: key offset, zero-terminated Base64 caption, output units (terminator
// counted); 0 on success. The agent binds the data-protection layer's RevealCaption at start-up.
using CaptionRevealer = std::int32_t (*)(std::int32_t keyOffset, const char16_t* protectedCaption,
                                         char16_t* output, std::int32_t outputCapacity);
void SetCaptionRevealer(CaptionRevealer revealer);
CaptionRevealer CurrentCaptionRevealer();

// Largest clear caption the controls reveal, in UTF-16 units.
constexpr std::int32_t kRevealCapacity = 128;

// OK and Cancel of every dialog: a flat-faced button drawn by the dialog itself.
class CButtonEx : public QPushButton {
public:
    explicit CButtonEx(const QString& text = {}, QWidget* parent = nullptr);

    void setFaceColour(const QColor& colour);
    void setTextColour(const QColor& colour);
    QColor faceColour() const { return face_; }
    QColor textColour() const { return textColour_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    // The caption to paint, in units (at most capacity - 1), zero-terminated; returns its length.
    virtual std::int32_t CaptionForPaint(char16_t* caption, std::int32_t capacity) const;
    virtual QFont CaptionFont() const { return font(); }

private:
    QColor face_{240, 240, 240};
    QColor textColour_{0, 0, 0};
};

// A keypad key. With the caption protected, the button's text and accessible name hold the protected
// caption (Base64 cipher text); the clear caption exists only inside paintEvent.
class CxShadeButton : public CButtonEx {
public:
    explicit CxShadeButton(QWidget* parent = nullptr);

    // Sets the caption (protected or plain) as the key's text and accessible name and redraws.
    void setCaption(const QString& caption, bool isProtected, std::int32_t keyOffset);
    void setCaptionKeyOffset(std::int32_t keyOffset);
    std::int32_t captionKeyOffset() const { return keyOffset_; }
    bool captionProtected() const { return protected_; }
    // Face name, height in pixels, weight, italic, underline; replaces any font made before.
    void setCaptionFont(const QString& face, int height, int weight, bool italic = false, bool underline = false);

protected:
    std::int32_t CaptionForPaint(char16_t* caption, std::int32_t capacity) const override;
    QFont CaptionFont() const override { return captionFont_; }

private:
    bool protected_ = false;
    std::int32_t keyOffset_ = 0;
    QFont captionFont_;
};

// The field showing keyed digits, one character per cell.
class CSecureStatic : public QWidget {
public:
    static constexpr int kModeProtected = 0;
    static constexpr int kModePlain = 3;
    static constexpr int kModeWide = 5;

    explicit CSecureStatic(QWidget* parent = nullptr);

    void setDisplayMode(int mode);
    void setKeyOffset(std::int32_t keyOffset, bool inUse);
    void setCellCount(int cells);
    void setText(const QString& text);  // a protected caption in mode 0; asterisks or plain text otherwise
    QString text() const { return text_; }
    int displayMode() const { return mode_; }
    void setTextColour(const QColor& colour);
    void setWhiteBackground();
    QColor backgroundColour() const { return background_; }

    // The rectangle of character k in a client rectangle, as the control paints it.
    static QRect CellRect(const QRect& client, int mode, int cellCount, int k);

    static const QString& TooltipText();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int mode_ = kModeProtected;
    bool keyOffsetInUse_ = false;
    std::int32_t keyOffset_ = 0;
    int cellCount_ = 24;
    QString text_;
    QColor textColour_;
    QColor background_;
};

// A label with its own text and background colours and font weight.
class CXColorStatic : public QLabel {
public:
    explicit CXColorStatic(const QString& text = {}, QWidget* parent = nullptr);

    void setBackgroundColour(const QColor& colour);
    void setTextColour(const QColor& colour);
    void setBold(bool bold = true);
    void setPointSize(int points);
    QColor backgroundColour() const { return background_; }
    QColor textColour() const { return textColour_; }
    bool bold() const { return bold_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor textColour_;
    QColor background_;
    bool bold_ = false;
};

// An edit field drawn black on white whatever the dialog's colours.
class CColorEdit : public QLineEdit {
public:
    explicit CColorEdit(QWidget* parent = nullptr);
};

// The countdown bar: setting its position also shows it.
class CProgressBar : public QProgressBar {
public:
    explicit CProgressBar(QWidget* parent = nullptr);
    void setPosition(int value);
    void setBarColour(const QColor& colour);
};

// Makes a dialog findable beside the browser: its window title names the bank and the step ("恆岳銀行 -
// 一般轉帳"), and it is a window of its own (a taskbar entry, not transient for a hidden window) that
// stays above other windows while it is open.
void MakeFindable(QWidget* dialog, std::u16string_view step);

// Pulls a dialog that opens outside the browser to the front; when the desktop keeps the keyboard with
// another window, the dialog asks for the customer's attention instead (the taskbar entry flashes).
void BringToFront(QWidget* dialog);

}  // namespace nobrix
