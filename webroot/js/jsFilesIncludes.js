// jsFilesIncludes.js: the scripts the send page needs beside smsSend.js are
// included by the page itself (gw.js, general.js); nothing more is needed.
