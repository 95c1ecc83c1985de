import QtQuick
import Varnel.Components

// A card of the screens: the shared glass card (the surface colour at 6 %
// with a faint outline-variant border) in the colours of the screen.
GlassCard {
    property var pal
    padding: 16
    tint: pal ? pal.surface : Theme.colors.surface
    borderColor: pal ? pal.outlineVariant : Theme.colors.outlineVariant
}
