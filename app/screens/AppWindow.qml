import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Varnel.Core
import Varnel.Components

// The program's window: a progress indicator while the onboarding
// preference is read, the onboarding screen while it is due, and then the
// router's pages.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "KelvraVPN"
    width: 1000
    height: 720
    minimumWidth: 360
    minimumHeight: 560
    visible: true

    color: Theme.colors.pageBackground
    // Every control shows its label as the screens write it (the controls'
    // style would put buttons in capitals), in the program's own family
    // (the style would take one of its own where the machine has it).
    font.capitalization: Font.MixedCase
    font.family: Theme.textFamily
    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.accent: Theme.colors.primary
    Material.primary: Theme.colors.primary
    Material.background: Theme.colors.pageBackground
    Material.foreground: Theme.colors.onSurface
    Behavior on color {
        ColorAnimation { duration: Theme.themeAnimationMs; easing.type: Easing.Linear }
    }

    Component {
        id: loadingFrame
        Item {
            objectName: "loadingFrame"
            Spinner {
                objectName: "loadingIndicator"
                anchors.centerIn: parent
                size: 48
            }
        }
    }

    Component {
        id: onboardingFrame
        ScreenHost {
            objectName: "onboardingFrame"
            page: ({ location: "/onboarding", screen: "OnboardingScreen", shell: "", params: ({}) })
        }
    }

    Component {
        id: mainFrame
        RouterView {
            router: App.router
        }
    }

    Loader {
        id: frame
        objectName: "frameLoader"
        anchors.fill: parent
        focus: true
        sourceComponent: App.phase === App.Main ? mainFrame
                        : (App.phase === App.Onboarding ? onboardingFrame : loadingFrame)
        // The back action: closes a page pushed over a tab; refused on the
        // tab pages themselves.
        Keys.onBackPressed: if (App.router) App.router.back()
        Keys.onEscapePressed: if (App.router) App.router.back()
    }
}
