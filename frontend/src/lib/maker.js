// Addresses of the program's maker, shown in the About and Help guide
// dialogs. They are placeholders under the reserved example.org domain and a
// fictional telephone number, so the program never points anyone at a real
// company or person.
export const MAKER_WEB = 'https://quillstow.example.org'
export const MAKER_EMAIL = 'contact@quillstow.example.org'
export const MAKER_PHONE = '+1 555 0100'
// Where the update notice sends the user when the feed names no address.
export const DOWNLOAD_PAGE = 'https://quillstow.example.org/download'
