import QtQuick
import QtWebEngine

// The bulletin page: an off-the-record profile, https navigations only, clicked
// links and new windows to the browser, nothing asked of the user's devices,
// no downloads, and a load that runs 60 s stopped. `page` is the screen's
// BulletinPage (set by the Loader).
Item {
    id: frame
    clip: true

    WebEngineProfile {
        id: profile
        offTheRecord: true
        onDownloadRequested: function(download) { download.cancel() }
    }

    WebEngineView {
        id: web
        objectName: "bulletinWebView"
        anchors.fill: parent
        profile: profile
        settings.javascriptCanOpenWindows: true  // answered below, never with a view
        settings.pluginsEnabled: false
        settings.localContentCanAccessRemoteUrls: false
        Component.onCompleted: url = page.url

        onNavigationRequested: function(request) {
            if (request.navigationType === WebEngineNavigationRequest.LinkClickedNavigation) {
                page.openLink(request.url)
                request.reject()
            } else if (!page.mayLoad(request.url)) {
                request.reject()
            }
        }
        onNewWindowRequested: function(request) { page.openLink(request.requestedUrl) }
        onFeaturePermissionRequested: function(origin, feature) {
            grantFeaturePermission(origin, feature, false)
        }
        onLoadingChanged: function(info) {
            if (info.status === WebEngineView.LoadStartedStatus) page.loadStarted()
            else page.loadEnded()
        }
        Connections {
            target: page
            function onLoadTimedOut() { web.stop() }
        }
    }
}
