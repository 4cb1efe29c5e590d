/*
 * Holds every GraphQL query and mutation, plus the one subscription, as constexpr string_views
 * grouped by what they touch on the device. A caller sends a constant as the request's query text
 * and supplies the $-named variables it declares; a variable typed with ! must be present and
 * non-null, and the others may be left out or sent as null. Adjacent literals are joined by the
 * compiler with nothing between them, so any space between two pieces must sit inside one of them.
 * Only the subscription carries an operation name, and it must equal the operationName sent beside
 * it.
 */
#pragma once
// The device's GraphQL vocabulary: every document the client sends, byte for
// byte, spacing included. The device matches some of them literally, so they
// are never reformatted.

#include <string_view>

namespace gv::device::doc {

// Queries.
inline constexpr std::string_view SYS_STATUS =
    "{ sysStatus{ revod_sw_version revod_code space_left total_space features plugins } }";
// Tracks come back as ids only, while each media entry carries both id and name.
inline constexpr std::string_view PROJECTS = "{ projects{ id name length_sec has_midi media{ id name } tracks{ id } } }";
// Reads every configuration entry as a name/value pair; SET_CONFIG writes one entry back by the
// same name.
inline constexpr std::string_view GET_CONFIG = "{ configs{ name value } }";
// The known networks arrive as a nested list inside netStatus, each with its ssid, known flag and
// power.
inline constexpr std::string_view WIFI_STATUS =
    "{ netStatus{ hotspot wireless ip ssid_connected wifi_networks{ ssid known power } } }";
inline constexpr std::string_view WIFI_NETS = "{ nets{ known ssid } }";
// The authed probe's query.
inline constexpr std::string_view AUTH_PROBE = "{ configs { name } }";

// Songs and folders.
inline constexpr std::string_view SET_START_OFFSET =
    "mutation($id:ID!,$m:Int){ setStartOffset(project_id:$id, millis:$m) }";
// Here the new name is an optional String placed after the id, unlike RENAME_FOLDER and
// RENAME_MEDIA, which take a required name first.
inline constexpr std::string_view RENAME_PROJECT =
    "mutation($id:ID!,$n:String){ updateProjectName(id:$id, name:$n) }";
// The transpose amount is a nullable Int keyed by the project id.
inline constexpr std::string_view SET_PROJECT_TRANSPOSE =
    "mutation($id:ID!,$t:Int){ updateProjectTranspose(id:$id, transpose:$t) }";
// Only the name is required; $f may be omitted. The selection returns the new project's id and
// name.
inline constexpr std::string_view ADD_PROJECT =
    "mutation($n:String!,$f:ID){ addProject(name:$n, folder_id:$f){ id name } }";
// The del_media flag is optional, so the request stays valid when it is omitted.
inline constexpr std::string_view DELETE_PROJECT =
    "mutation($id:ID!,$d:Boolean){ deleteProject(id:$id, del_media:$d) }";
// Both the list and each element are non-null ([ID!]!), whereas SET_PROJECT_FOLDER allows null
// elements ([ID]!).
inline constexpr std::string_view COPY_PROJECTS =
    "mutation($ids:[ID!]!,$f:ID){ copyBlockProject(id:$ids, folder_id:$f){ id } }";
inline constexpr std::string_view SET_PROJECT_FOLDER =
    "mutation($ids:[ID]!,$f:ID!){ setProjectFolder(project_ids:$ids, folder_id:$f) }";
// Returns the new folder's id and name so it can be used at once as a folder_id.
inline constexpr std::string_view ADD_FOLDER = "mutation($n:String!){ addFolder(name:$n){ id name } }";
inline constexpr std::string_view DELETE_FOLDER = "mutation($id:ID!){ deleteFolder(id:$id) }";
// The name variable is declared before the id, and both are required.
inline constexpr std::string_view RENAME_FOLDER =
    "mutation($n:String!,$id:ID!){ updateFolderName(name:$n, id:$id) }";

// Tracks and groups.
inline constexpr std::string_view UPDATE_GROUP =
    "mutation($id:ID!,$name:String!,$l:Int,$r:Int){ updateGroupName(id:$id, name:$name, channel_monoleft:$l, "
    "channel_right:$r) }";
// Removes a single track by its own id, not by its project.
inline constexpr std::string_view REMOVE_TRACK = "mutation($id:ID!){ removeTrack(id:$id) }";
// $from and $to are optional Int positions; the reply selects the project's id.
inline constexpr std::string_view CHANGE_ORDER_PROJECT =
    "mutation($id:ID!,$from:Int,$to:Int){ changeOrderProject(id:$id, from:$from, to:$to){ id } }";
// Takes the track id under the argument name track_id.
inline constexpr std::string_view SPLIT_STEREO_TRACK = "mutation($id:ID!){ splitStereoTrack(track_id:$id) }";

// Media.
inline constexpr std::string_view SET_VIDEO_EDIT =
    "mutation($id:ID!,$fi:Int,$fo:Int,$d:Int){ setVideoEdit(id:$id, fadein:$fi, fadeout:$fo, delay:$d) }";
// $id is the media item and $p the project; loop is an optional Boolean.
inline constexpr std::string_view ADD_MEDIA_TO_PROJECT =
    "mutation($id:ID!,$p:ID!,$l:Boolean){ addMediaToProject(id:$id, project_id:$p, loop:$l) }";
// The device's field and argument spell the word as scena; the constant's name does not.
inline constexpr std::string_view SET_MEDIA_TO_SCENE =
    "mutation($s:ID!,$m:ID!){ setMediaToScena(scena_id:$s, media_id:$m) }";
inline constexpr std::string_view DELETE_MEDIA = "mutation($id:ID!){ deleteMedia(id:$id) }";
// The name variable comes first here, as in RENAME_FOLDER.
inline constexpr std::string_view RENAME_MEDIA =
    "mutation($name:String!,$id:ID!){ updateMediaName(name:$name, id:$id) }";

// Lyrics, chords, markers and PDF charts.
inline constexpr std::string_view SET_LYRICS =
    "mutation($id:ID!,$lyrics:String!){ setLyrics(id:$id, lyrics:$lyrics) }";
// Chords travel as a single String value, the same as lyrics and markers.
inline constexpr std::string_view SET_CHORDS =
    "mutation($id:ID!,$chords:String!){ setChords(id:$id, chords:$chords) }";
inline constexpr std::string_view SET_MARKERS =
    "mutation($id:ID!,$markers:String!){ setMarkers(id:$id, markers:$markers) }";
inline constexpr std::string_view DELETE_PDF = "mutation($id_pdf:ID!){ deletePdf(id_pdf:$id_pdf) }";
// Both ids are required, with the instrument first.
inline constexpr std::string_view UPDATE_PDF_INSTRUMENT =
    "mutation($id_instr:ID!,$id_pdf:ID!){ updatePdfInstrument(id_instr:$id_instr, id_pdf:$id_pdf) }";
// Time and page are optional Ints attached to one PDF's id.
inline constexpr std::string_view ADD_PDF_SYNC =
    "mutation($id_pdf:ID!,$time:Int,$page:Int){ addPdfSync(id_pdf:$id_pdf, time:$time, page:$page) }";
inline constexpr std::string_view DELETE_ALL_PDF_SYNC =
    "mutation($id_pdf:ID!){ deleteAllPdfSync(id_pdf:$id_pdf) }";

// Playlists.
inline constexpr std::string_view ADD_PLAYLIST = "mutation($n:String!){ addPlaylist(name:$n){id} }";
// The playlist, show and scene documents put no space after commas, which differs from the groups
// above.
inline constexpr std::string_view UPDATE_PLAYLIST_NAME =
    "mutation($id:ID!,$n:String!){ updatePlaylistName(id:$id,name:$n) }";
inline constexpr std::string_view DELETE_PLAYLIST = "mutation($id:ID!){ deletePlaylist(id:$id) }";
inline constexpr std::string_view ADD_BLOCK_TO_PLAYLIST =
    "mutation($id:ID!,$ps:[ID]!){ addBlockToPlaylist(id:$id,project_ids:$ps){id} }";
// Removes an entry by its required position $o (ord), not by project id.
inline constexpr std::string_view REMOVE_FROM_PLAYLIST =
    "mutation($id:ID!,$o:Int!){ removeFromPlaylist(id:$id,ord:$o){id} }";

// Shows, sets and slots.
inline constexpr std::string_view ADD_SHOW = "mutation($n:String!){ addShow(name:$n){id} }";
inline constexpr std::string_view UPDATE_SHOW_NAME = "mutation($id:ID!,$n:String!){ updateShowName(id:$id,name:$n) }";
inline constexpr std::string_view DELETE_SHOW = "mutation($id:ID!){ deleteShow(id:$id) }";
inline constexpr std::string_view ADD_SCENE_TO_SHOW =
    "mutation($s:ID!,$sc:ID!,$lt:String!,$d:Int){ addToShow(id:$s,scene_id:$sc,link_type:$lt,delay:$d){id} }";
// Changes the link at position $i in a show; link_type is a required String.
inline constexpr std::string_view CHANGE_LINK_SHOW =
    "mutation($id:ID!,$i:Int,$lt:String!,$d:Int){ changeLinkShow(id:$id,index:$i,link_type:$lt,delay:$d){id} }";
inline constexpr std::string_view ADD_SCENA = "mutation($n:String!){ addScena(name:$n){id} }";
inline constexpr std::string_view UPDATE_SCENA_NAME =
    "mutation($id:ID!,$n:String!){ updateScenaName(id:$id,name:$n) }";
// The variable is $id, but the argument name is scena_id.
inline constexpr std::string_view DELETE_SCENA = "mutation($id:ID!){ deleteScena(scena_id:$id) }";
inline constexpr std::string_view ADD_SLOT_TO_SCENE =
    "mutation($n:String!,$id:ID!){ addSlotToScene(name:$n,scene_id:$id){id} }";
inline constexpr std::string_view REMOVE_FROM_SCENA =
    "mutation($id:ID!,$o:Int!){ removeFromScena(scena_id:$id,ord:$o){id} }";
// The slot's new values go in one SlotData input object.
inline constexpr std::string_view UPDATE_SLOT = "mutation($id:ID!,$d:SlotData){ updateSlot(id:$id,input:$d) }";

// Playback.
inline constexpr std::string_view PLAY = "mutation($id:ID!,$m:Int){ play(project_id:$id, millis:$m) }";
// Only the position in milliseconds is given; the project is whichever one is already playing.
inline constexpr std::string_view SEEK = "mutation($m:Int!){ seek(millis:$m) }";
// Takes no variables, so the document has no parentheses after mutation.
inline constexpr std::string_view STOP = "mutation{ stop }";
// $e is required and $i optional.
inline constexpr std::string_view LOOP = "mutation($e:Boolean!,$i:Boolean){ loop(enable:$e, infinite:$i) }";

// Configuration and Wi-Fi.
inline constexpr std::string_view SET_CONFIG = "mutation($n:String!,$v:String!){ setConfig(name:$n, value:$v) }";
// Stores a password for the given ssid; connecting is the separate WIFI_CONNECT.
inline constexpr std::string_view WIFI_SET_PASSWORD =
    "mutation($s:String!,$p:String!){ setPassword(ssid:$s, password:$p) }";
inline constexpr std::string_view WIFI_CONNECT = "mutation($s:String!){ connectTo(ssid:$s) }";
inline constexpr std::string_view WIFI_FORGET = "mutation($s:String!){ forgetNetwork(ssid:$s) }";

// Restore.
inline constexpr std::string_view START_RESTORE = "mutation { startRestore }";
// Unlike STOP, the restore pair keeps a space after mutation.
inline constexpr std::string_view CLOSE_RESTORE = "mutation { closeRestore }";

// The player-state subscription (graphql-ws), 23 lines joined by LF.
inline constexpr std::string_view PLAYER_STATE_SUB =
    "subscription PlayerState {\n"
    "  playerState {\n"
    "    project_id\n"
    "    id_scena\n"
    "    duration\n"
    "    progress\n"
    "    status\n"
    "    index_slot\n"
    "    metronome {\n"
    "      metrica\n"
    "      bpm\n"
    "      __typename\n"
    "    }\n"
    "    transition\n"
    "    loop {\n"
    "      enabled\n"
    "      start\n"
    "      stop\n"
    "      __typename\n"
    "    }\n"
    "    __typename\n"
    "  }\n"
    "}";

}  // namespace gv::device::doc
