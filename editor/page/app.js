(function () {
  'use strict';

  // The last message of each type, for whoever needs to look at what the page was told.
  var last = window.__sorvelLast = {};
  // How many messages of each type the page sent and received.
  var tally = window.__sorvelCounts = { sent: {}, received: {} };
  function count(book, type) { book[type] = (book[type] || 0) + 1; }

  var DESIGN_W = 520;
  var DESIGN_H = 470;
  var LANGUAGES = { en: 'English', es: 'Spanish', la: 'Latin' };
  // The editor reports render starts from a 1500 ms poll; a start it never saw ends without a
  // "RenderComplete", so the page asks for the server state while it shows a render running.
  var RENDER_POLL_MS = 2000;
  var RENDER_SETTLE_MS = 1800;
  var REPLY_TIMEOUT_MS = 20000;
  var EXPORT_TIMEOUT_MS = 60000;
  var CONFIRM_MS = 4000;
  var INIT_FALLBACK_MS = 4000;

  function $(id) { return document.getElementById(id); }
  function text(v) { return v === undefined || v === null ? '' : String(v); }
  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function int(v, fallback) {
    var n = typeof v === 'number' ? v : parseFloat(v);
    return isFinite(n) ? Math.trunc(n) : fallback;
  }

  // ---------------------------------------------------------------------------------------------
  // Transport: commands leave one at a time through the priority path, in the order the user made
  // them; a newer value of a slider replaces one still waiting. Log lines take the ordinary path.

  var COALESCED = { SetReverbMix: true, SetChorusCount: true };
  var outbox = [];
  var inFlight = null;
  var pumpTimer = 0;
  var fallbackQueue = [];
  var fallbackBusy = false;

  function urlFor(msg) {
    return 'juce://msg?payload=' + encodeURIComponent(JSON.stringify(msg));
  }

  function navigateFallback(url) {
    // Before the plug-in's own script has run there is no queue: pace navigations the same way.
    fallbackQueue.push(url);
    if (fallbackBusy) return;
    (function next() {
      var u = fallbackQueue.shift();
      if (u === undefined) { fallbackBusy = false; return; }
      fallbackBusy = true;
      window.location.href = u;
      setTimeout(next, 5);
    })();
  }

  function stillQueued(url) {
    var q = window.__juceMQ;
    return Array.isArray(q) && q.indexOf(url) !== -1;
  }

  function schedulePump() {
    if (!pumpTimer) pumpTimer = setTimeout(function () { pumpTimer = 0; pump(); }, 5);
  }

  function pump() {
    if (inFlight !== null && stillQueued(inFlight)) { schedulePump(); return; }
    inFlight = null;
    var msg = outbox.shift();
    if (!msg) return;
    count(tally.sent, msg.type);
    var url = urlFor(msg);
    if (typeof window.__juceSendPriority === 'function') {
      window.__juceSendPriority(url);
      inFlight = url;
    } else {
      navigateFallback(url);
    }
    if (outbox.length) schedulePump();
  }

  function send(msg) {
    if (COALESCED[msg.type]) {
      for (var i = 0; i < outbox.length; ++i) {
        if (outbox[i].type === msg.type) { outbox[i] = msg; return; }
      }
    }
    outbox.push(msg);
    pump();
  }

  function sendLog(level, message) {
    var url = urlFor({ type: 'Log', level: level, message: message });
    count(tally.sent, 'Log');
    if (typeof window.__juceSend === 'function') window.__juceSend(url);
    else navigateFallback(url);
  }

  // ---------------------------------------------------------------------------------------------
  // State shown by the page.

  var state = {
    tracks: [],
    selectedTrack: '',
    voices: [],
    // The editor names the voice by id in "InitState" and by its listed text elsewhere.
    voiceKey: '',
    voiceKeyIsId: true,
    chorus: 6,
    reverb: 0,
    language: 'en',
    pluginVersion: '',
    hostName: '',
    isSupportedHost: true,
    sibeliusVersionSupported: true,
    server: null,
    render: 'idle',
    renderSince: 0,
    renderPoll: 0,
    renderErrorNotice: false,
    cache: null,
    cacheBytes: null,
    clearing: null,
    clearTimer: 0,
    exporting: false,
    exportTimer: 0
  };

  function serverReady() { return !!(state.server && state.server.ready); }

  function voiceText(v) { return v.name !== '' ? v.name : v.id; }

  function isChorusId(id) {
    var t = id.trim();
    return t.length >= 2 && t.charAt(0) === '-' && t.charAt(1) >= '0' && t.charAt(1) <= '9';
  }

  function selectedVoiceIndex() {
    var i, key = state.voiceKey;
    if (key === '') return -1;
    var byId = -1, byText = -1;
    for (i = 0; i < state.voices.length; ++i) {
      if (byId < 0 && state.voices[i].id === key) byId = i;
      if (byText < 0 && voiceText(state.voices[i]) === key) byText = i;
    }
    return state.voiceKeyIsId ? (byId >= 0 ? byId : byText) : (byText >= 0 ? byText : byId);
  }

  function normaliseVoices(list) {
    var out = [];
    if (!Array.isArray(list)) return out;
    list.forEach(function (v) {
      if (!isObject(v)) return;
      var id = text(v.id);
      if (id === '') return;
      out.push({
        id: id,
        name: text(v.name),
        type: text(v.type),
        image: text(v.image),
        fixed: v.fixed_voices === true
      });
    });
    return out;
  }

  function normaliseTracks(list) {
    var out = [];
    if (!Array.isArray(list)) return out;
    list.forEach(function (t) {
      if (isObject(t) && text(t.name) !== '') out.push(text(t.name));
    });
    return out;
  }

  // ---------------------------------------------------------------------------------------------
  // Rendering the state into the page.

  function el(tag, cls, content) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (content !== undefined) e.textContent = content;
    return e;
  }

  function formatBytes(n) {
    n = Number(n);
    if (!isFinite(n) || n < 0) return '\u2013';
    if (n < 1024) return Math.round(n) + ' B';
    var units = ['KB', 'MB', 'GB', 'TB'];
    var v = n, u = -1;
    do { v /= 1024; ++u; } while (v >= 1024 && u < units.length - 1);
    return (v < 10 ? v.toFixed(1) : String(Math.round(v))) + ' ' + units[u];
  }

  var shownTracks = null;

  function renderTracks() {
    var select = $('trackSelect');
    var names = state.tracks;
    var missing = state.selectedTrack !== '' && names.indexOf(state.selectedTrack) < 0;
    var signature = JSON.stringify([names, missing ? state.selectedTrack : null]);
    if (signature !== shownTracks) {
      shownTracks = signature;
      buildTrackOptions(select, names, missing);
    }
    select.value = state.selectedTrack;
    if (select.value !== state.selectedTrack) select.value = '';
    select.disabled = !serverReady();
    select.title = serverReady() ? '' : 'Available once the render server is running';
  }

  function buildTrackOptions(select, names, missing) {
    select.textContent = '';

    var placeholder = el('option', '', names.length ? 'Choose a track\u2026' : 'No tracks in the score export');
    placeholder.value = '';
    placeholder.disabled = true;
    select.appendChild(placeholder);

    names.forEach(function (name) {
      var o = el('option', '', name);
      o.value = name;
      select.appendChild(o);
    });
    if (missing) {
      var m = el('option', '', state.selectedTrack + ' (not in the score export)');
      m.value = state.selectedTrack;
      select.appendChild(m);
    }
  }

  var IMAGE_PREFIXES = [
    ['iVBORw0KGgo', 'image/png'], ['/9j/', 'image/jpeg'], ['R0lGOD', 'image/gif'], ['UklGR', 'image/webp']
  ];

  function imageSource(image) {
    if (/^data:image\/(png|jpeg|gif|webp|svg\+xml)[;,]/i.test(image)) return image;
    if (/^https?:\/\/[^\s"'<>]+$/i.test(image)) return image;
    for (var i = 0; i < IMAGE_PREFIXES.length; ++i) {
      if (image.indexOf(IMAGE_PREFIXES[i][0]) === 0 && /^[A-Za-z0-9+/=\s]+$/.test(image))
        return 'data:' + IMAGE_PREFIXES[i][1] + ';base64,' + image.replace(/\s+/g, '');
    }
    return '';
  }

  function initials(name) {
    var parts = name.trim().split(/\s+/).filter(Boolean);
    var s = parts.length > 1 ? parts[0].charAt(0) + parts[1].charAt(0) : name.trim().slice(0, 2);
    return s.toUpperCase() || '?';
  }

  function avatarFor(v) {
    var a = el('span', 'avatar');
    a.setAttribute('aria-hidden', 'true');
    var src = v.image ? imageSource(v.image) : '';
    if (src) {
      var img = document.createElement('img');
      img.alt = '';
      img.onerror = function () { a.textContent = initials(voiceText(v)); };
      img.src = src;
      a.appendChild(img);
    } else {
      a.textContent = initials(voiceText(v));
    }
    return a;
  }

  var activeVoice = -1;

  var shownVoices = null;

  function renderVoices() {
    var list = $('voiceList');
    var sel = selectedVoiceIndex();
    var ready = serverReady();
    var signature = JSON.stringify(state.voices);
    if (signature !== shownVoices) {
      shownVoices = signature;
      buildVoiceItems(list);
    }
    Array.prototype.forEach.call(list.children, function (item, i) {
      item.setAttribute('aria-selected', i === sel ? 'true' : 'false');
    });
    list.setAttribute('aria-disabled', ready ? 'false' : 'true');
    if (activeVoice >= state.voices.length) activeVoice = -1;
    setActiveVoice(activeVoice >= 0 ? activeVoice : sel, false);
    $('voiceCount').textContent = state.voices.length ? String(state.voices.length) : '';

    var empty = '';
    if (!state.voices.length)
      empty = ready ? 'The render server offers no voices yet.' : 'Voices appear once the render server is running.';
    $('voiceEmpty').textContent = empty;
    if (sel >= 0) {
      var selected = $('voice-' + sel);
      if (selected && selected.scrollIntoView) selected.scrollIntoView({ block: 'nearest' });
    }
    renderChorusHint();
  }

  function buildVoiceItems(list) {
    list.textContent = '';
    state.voices.forEach(function (v, i) {
      var item = el('div', 'voice');
      item.id = 'voice-' + i;
      item.setAttribute('role', 'option');
      item.dataset.index = String(i);
      item.dataset.id = v.id;
      item.appendChild(avatarFor(v));
      var t = el('span', 'voice-text');
      t.appendChild(el('span', 'voice-name', voiceText(v)));
      var meta = [];
      if (v.type) meta.push(v.type);
      if (isChorusId(v.id)) meta.push(v.fixed ? 'Fixed ensemble' : 'Ensemble');
      else if (v.fixed) meta.push('Fixed ensemble');
      if (meta.length) t.appendChild(el('span', 'voice-meta', meta.join(' \u00b7 ')));
      item.appendChild(t);
      item.title = voiceText(v) + (v.name !== '' && v.name !== v.id ? ' (' + v.id + ')' : '');
      list.appendChild(item);
    });
  }

  function setActiveVoice(i, scroll) {
    var list = $('voiceList');
    var prev = list.querySelector('.voice.active');
    if (prev) prev.classList.remove('active');
    activeVoice = i;
    var item = i >= 0 ? $('voice-' + i) : null;
    if (item) {
      if (document.activeElement === list) item.classList.add('active');
      list.setAttribute('aria-activedescendant', item.id);
      if (scroll && item.scrollIntoView) item.scrollIntoView({ block: 'nearest' });
    } else {
      list.removeAttribute('aria-activedescendant');
    }
  }

  function renderChorusHint() {
    var i = selectedVoiceIndex();
    var v = i >= 0 ? state.voices[i] : null;
    var hint = '';
    if (v && v.fixed) hint = 'This ensemble has a fixed size';
    else if (v && isChorusId(v.id)) hint = 'Singers in the ensemble';
    else hint = 'Used by ensemble voices';
    $('chorusHint').textContent = hint;
  }

  // A slider the user is moving is left where the user holds it.
  var editing = { chorus: false, reverb: false };

  function showSliderValue(key) {
    $(key + 'Value').textContent = $(key).value + (key === 'reverb' ? '%' : '');
  }

  function renderSlider(key) {
    if (!editing[key]) $(key).value = String(state[key]);
    showSliderValue(key);
  }

  function renderChorus() { renderSlider('chorus'); }
  function renderReverb() { renderSlider('reverb'); }

  function renderLanguage() {
    var buttons = $('langGroup').querySelectorAll('button');
    var known = LANGUAGES.hasOwnProperty(state.language);
    Array.prototype.forEach.call(buttons, function (b, i) {
      var on = b.dataset.lang === state.language;
      b.setAttribute('aria-checked', on ? 'true' : 'false');
      b.tabIndex = on || (!known && i === 0) ? 0 : -1;
    });
  }

  function renderServer() {
    var pill = $('serverPill');
    var s = state.server;
    var label, st;
    if (!s) { st = 'unknown'; label = 'Connecting\u2026'; }
    else if (!s.ready) { st = 'down'; label = 'Server offline'; }
    else if (s.versionMismatch) { st = 'mismatch'; label = 'Server ' + (s.version || 'ready') + ' \u00b7 mismatch'; }
    else { st = 'up'; label = s.version ? 'Server ' + s.version : 'Server ready'; }
    pill.dataset.state = st;
    $('serverText').textContent = label;
  }

  var RENDER_TEXT = { idle: 'Idle', rendering: 'Rendering\u2026', done: 'Render complete', error: 'Render failed' };

  function renderRender() {
    var r = $('renderStatus');
    r.dataset.state = state.render;
    $('renderText').textContent = RENDER_TEXT[state.render] || '';
  }

  function noticeList() {
    var n = [];
    var s = state.server;
    if (!state.isSupportedHost)
      n.push({ key: 'host', level: 'error', text: 'This host is not supported: Sorvel sings in Dorico and Sibelius only and stays silent here.' });
    if (!state.sibeliusVersionSupported)
      n.push({ key: 'sibelius', level: 'error', text: 'This Sibelius version is too old for Sorvel. Update Sibelius to version 26.6 or later.' });
    if (s && !s.ready)
      n.push({ key: 'down', level: 'warn', text: 'The render server is not answering. Sorvel starts it on its own; voices and rendering return once it is up.',
               action: 'Check again', run: requestServerStatus });
    if (s && s.versionMismatch) {
      var v = s.version ? ' (' + s.version + ')' : '';
      var msg = s.serverNewer
        ? 'The render server' + v + ' is newer than this plug-in supports. Update Sorvel.'
        : 'The render server' + v + ' is older than this plug-in needs' + (s.requiredVersion ? ' (' + s.requiredVersion + ' or later)' : '') + '. Update the server.';
      n.push({ key: 'mismatch', level: 'warn', text: msg, action: s.downloadUrl ? 'Download' : '', run: openDownload });
    } else if (s && s.updateAvailable) {
      n.push({ key: 'update', level: 'info', text: 'An update of the render server is available.', action: s.downloadUrl ? 'Download' : '', run: openDownload });
    }
    if (state.renderErrorNotice)
      n.push({ key: 'render', level: 'error', text: 'The last render could not start. Check the track and the voice, then try again.',
               action: 'Dismiss', run: function () { state.renderErrorNotice = false; renderNotices(); } });
    return n;
  }

  var shownNotices = null;

  // Rebuilt only when they change: a host outside Dorico and Sibelius repeats its notice often,
  // and a rebuild under the pointer would swallow a click.
  function renderNotices() {
    var box = $('notices');
    var list = noticeList();
    var signature = JSON.stringify(list.map(function (n) { return [n.key, n.text, n.action || '']; }));
    if (signature === shownNotices) return;
    shownNotices = signature;
    box.textContent = '';
    list.forEach(function (n) {
      var d = el('div', 'notice');
      d.dataset.level = n.level;
      d.dataset.key = n.key;
      d.setAttribute('role', n.level === 'error' ? 'alert' : 'status');
      d.appendChild(el('span', 'notice-text', n.text));
      if (n.action) {
        var b = el('button', 'btn', n.action);
        b.type = 'button';
        b.addEventListener('click', n.run);
        d.appendChild(b);
      }
      box.appendChild(d);
    });
  }

  function renderCache() {
    var c = state.cache;
    var total = c ? c.bytes : state.cacheBytes;
    $('cacheTotal').textContent = total === null || total === undefined ? '\u2013' : formatBytes(total);
    $('cacheDetail').textContent = c
      ? 'Score audio ' + formatBytes(c.wav) + ' \u00b7 Server waveform cache ' + formatBytes(c.waveforms)
      : '';
    var buttons = document.querySelectorAll('[data-scope]');
    Array.prototype.forEach.call(buttons, function (b) { b.disabled = state.clearing !== null; });
  }

  function renderAbout() {
    var parts = ['Sorvel ' + (state.pluginVersion || '')];
    if (state.hostName) parts.push('Host: ' + state.hostName);
    if (state.server && state.server.version) parts.push('Server ' + state.server.version);
    $('aboutLine').textContent = parts.join(' \u00b7 ').trim();
  }

  function setResult(id, kind, message) {
    var r = $(id);
    r.dataset.kind = kind;
    r.textContent = message;
  }

  function renderAll() {
    renderServer();
    renderTracks();
    renderVoices();
    renderChorus();
    renderReverb();
    renderLanguage();
    renderRender();
    renderNotices();
    renderCache();
    renderAbout();
  }

  // ---------------------------------------------------------------------------------------------
  // Render activity.

  function setRender(next) {
    state.render = next;
    if (next === 'rendering') {
      state.renderSince = Date.now();
      state.renderErrorNotice = false;
      if (!state.renderPoll) state.renderPoll = setInterval(requestServerStatus, RENDER_POLL_MS);
    } else if (state.renderPoll) {
      clearInterval(state.renderPoll);
      state.renderPoll = 0;
    }
    if (next === 'error') state.renderErrorNotice = true;
    renderRender();
    renderNotices();
  }

  // ---------------------------------------------------------------------------------------------
  // Messages from the editor.

  function applyServer(block) {
    if (!isObject(block)) return;
    state.server = {
      ready: block.ready === true,
      version: text(block.version),
      versionMismatch: block.versionMismatch === true,
      serverNewer: block.serverNewer === true,
      requiredVersion: text(block.requiredVersion),
      updateAvailable: block.updateAvailable === true,
      downloadUrl: text(block.downloadUrl)
    };
    if (block.rendering === true && state.render !== 'rendering') setRender('rendering');
    else if (block.rendering === false && state.render === 'rendering'
             && Date.now() - state.renderSince >= RENDER_SETTLE_MS) setRender('idle');
  }

  function applyHostSupport(m) {
    if ('isSupportedHost' in m) state.isSupportedHost = m.isSupportedHost !== false;
    if ('sibeliusVersionSupported' in m) state.sibeliusVersionSupported = m.sibeliusVersionSupported !== false;
  }

  function applySelection(track, voice, voiceIsId) {
    if (track !== undefined) state.selectedTrack = text(track);
    if (voice !== undefined) {
      var key = text(voice);
      // Keep the id the user picked when the editor names the same voice by its text.
      var cur = selectedVoiceIndex();
      if (!(cur >= 0 && !voiceIsId && voiceText(state.voices[cur]) === key)) {
        state.voiceKey = key;
        state.voiceKeyIsId = voiceIsId;
      }
    }
  }

  var handlers = {
    initstate: function (m) {
      state.tracks = normaliseTracks(m.tracks);
      var voices = normaliseVoices(m.voices);
      if (voices.length) state.voices = voices;
      applySelection(m.selectedTrack, m.selectedVoice, true);
      state.chorus = int(m.chorusCount, state.chorus);
      state.reverb = int(m.reverbMix, state.reverb);
      if ('scoreLanguage' in m) state.language = text(m.scoreLanguage);
      state.pluginVersion = text(m.pluginVersion);
      state.hostName = text(m.hostName);
      applyHostSupport(m);
      applyServer(m.server);
      if ('cacheBytes' in m) state.cacheBytes = int(m.cacheBytes, null);
      initSeen = true;
      renderAll();
    },
    serverstatus: function (m) {
      applyServer(m);
      renderAll();
    },
    hostsupport: function (m) {
      applyHostSupport(m);
      renderNotices();
    },
    renderstarted: function () { setRender('rendering'); },
    rendercomplete: function (m) { setRender(m.ok === false ? 'error' : 'done'); },
    rendererror: function () { setRender('error'); },
    scorelanguageupdated: function (m) {
      state.language = text(m.value);
      renderLanguage();
    },
    selectionupdated: function (m) {
      applySelection(m.selectedTrack, m.selectedVoice, false);
      renderTracks();
      renderVoices();
    },
    tracksupdated: function (m) {
      state.tracks = normaliseTracks(m.tracks);
      renderTracks();
    },
    voicesupdated: function (m) {
      state.voices = normaliseVoices(m.voices);
      renderVoices();
    },
    choruscountupdated: function (m) {
      state.chorus = int(m.value, state.chorus);
      renderChorus();
    },
    reverbmixupdated: function (m) {
      state.reverb = int(m.value, state.reverb);
      renderReverb();
    },
    cachestats: function (m) {
      state.cache = { bytes: int(m.bytes, 0), wav: int(m.doricoWavBytes, 0), waveforms: int(m.waveformsBytes, 0) };
      state.cacheBytes = state.cache.bytes;
      renderCache();
    },
    cachecleared: function (m) {
      endClearing();
      setResult('cacheResult', 'ok', 'Freed ' + formatBytes(int(m.freedBytes, 0)) + '.');
      renderCache();
    },
    logsexportstate: function (m) {
      if (m.inProgress === true) {
        setExporting(true);
        if (!m.hasResult) setResult('logsResult', '', 'An export is running\u2026');
      } else {
        setExporting(false);
      }
      if (m.hasResult === true) {
        var prefix = m.inProgress === true ? 'Exporting\u2026 last export ' : 'Last export ';
        if (m.success === true) setResult('logsResult', m.inProgress ? '' : 'ok', prefix + 'saved to ' + text(m.path));
        else setResult('logsResult', m.inProgress ? '' : 'error', prefix + 'failed: ' + text(m.error));
      }
    },
    logsexported: function (m) {
      setExporting(false);
      if (m.success === true) setResult('logsResult', 'ok', 'Saved to ' + text(m.path));
      else setResult('logsResult', 'error', 'Export failed: ' + text(m.error));
    }
  };

  var initSeen = false;

  function receive(msg) {
    if (!isObject(msg)) return;
    var type = text(msg.type);
    last[type] = msg;
    count(tally.received, type);
    var h = handlers[type.toLowerCase()];
    if (!h) return;
    try {
      h(msg);
    } catch (e) {
      console.error('[Page] handling ' + type + ' failed: ' + (e && e.message ? e.message : e));
    }
  }

  window.addEventListener('native', function (ev) { receive(ev.detail); });

  // ---------------------------------------------------------------------------------------------
  // Commands.

  function requestServerStatus() { send({ type: 'RequestServerStatus' }); }

  function openDownload() {
    var url = state.server ? state.server.downloadUrl : '';
    if (/^https?:\/\//i.test(url)) send({ type: 'OpenExternalLink', url: url });
  }

  function selectVoice(i) {
    var v = state.voices[i];
    if (!v || !serverReady()) return;
    state.voiceKey = v.id;
    state.voiceKeyIsId = true;
    renderVoices();
    send({ type: 'SelectVoice', id: v.id });
  }

  function endClearing() {
    state.clearing = null;
    if (state.clearTimer) { clearTimeout(state.clearTimer); state.clearTimer = 0; }
  }

  function clearCache(scope) {
    if (state.clearing !== null) return;
    state.clearing = scope;
    setResult('cacheResult', '', 'Clearing\u2026');
    renderCache();
    state.clearTimer = setTimeout(function () {
      state.clearTimer = 0;
      if (state.clearing === null) return;
      state.clearing = null;
      setResult('cacheResult', 'error', 'No answer from the plug-in yet; the clear may still be running.');
      renderCache();
    }, REPLY_TIMEOUT_MS);
    send({ type: 'ClearCache', scope: scope });
  }

  function setExporting(on) {
    state.exporting = on;
    $('exportLogs').disabled = on;
    if (state.exportTimer) { clearTimeout(state.exportTimer); state.exportTimer = 0; }
    if (on) {
      state.exportTimer = setTimeout(function () {
        state.exportTimer = 0;
        setExporting(false);
        setResult('logsResult', 'error', 'No answer from the plug-in yet; the export may still be running.');
      }, EXPORT_TIMEOUT_MS);
    }
  }

  // A destructive button asks once more in place before it acts.
  function confirmFirst(button, question, action) {
    var original = button.textContent;
    var timer = 0;
    function reset() {
      if (timer) clearTimeout(timer);
      timer = 0;
      button.textContent = original;
      button.classList.remove('confirm');
      delete button.dataset.confirming;
    }
    button.addEventListener('click', function () {
      if (button.dataset.confirming) { reset(); action(); return; }
      button.dataset.confirming = '1';
      button.textContent = question;
      button.classList.add('confirm');
      timer = setTimeout(reset, CONFIRM_MS);
    });
    button.addEventListener('blur', function () { if (button.dataset.confirming) reset(); });
  }

  // ---------------------------------------------------------------------------------------------
  // Controls.

  function showTab(which) {
    var sing = which === 'sing';
    $('tabSing').setAttribute('aria-selected', sing ? 'true' : 'false');
    $('tabTools').setAttribute('aria-selected', sing ? 'false' : 'true');
    $('tabSing').tabIndex = sing ? 0 : -1;
    $('tabTools').tabIndex = sing ? -1 : 0;
    $('panelSing').hidden = !sing;
    $('panelTools').hidden = sing;
    if (!sing) {
      send({ type: 'RequestCacheStats' });
      send({ type: 'RequestLogsExportState' });
    }
  }

  function wire() {
    $('tabSing').addEventListener('click', function () { showTab('sing'); });
    $('tabTools').addEventListener('click', function () { showTab('tools'); });
    document.querySelector('.tabs').addEventListener('keydown', function (e) {
      if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
      var toTools = $('tabSing').getAttribute('aria-selected') === 'true';
      showTab(toTools ? 'tools' : 'sing');
      $(toTools ? 'tabTools' : 'tabSing').focus();
      e.preventDefault();
    });

    $('serverPill').addEventListener('click', requestServerStatus);

    $('trackSelect').addEventListener('change', function () {
      var name = this.value;
      state.selectedTrack = name;
      send({ type: 'SelectTrack', name: name });
    });
    $('rescanTracks').addEventListener('click', function () { send({ type: 'RequestInit' }); });
    $('reloadVoices').addEventListener('click', function () { send({ type: 'RequestVoices' }); });

    var list = $('voiceList');
    list.addEventListener('click', function (e) {
      var item = e.target.closest ? e.target.closest('.voice') : null;
      if (!item) return;
      var i = parseInt(item.dataset.index, 10);
      setActiveVoice(i, false);
      selectVoice(i);
    });
    list.addEventListener('keydown', function (e) {
      var n = state.voices.length;
      if (!n) return;
      var i = activeVoice >= 0 ? activeVoice : Math.max(0, selectedVoiceIndex());
      var handled = true;
      switch (e.key) {
        case 'ArrowRight': i = Math.min(n - 1, i + 1); break;
        case 'ArrowLeft': i = Math.max(0, i - 1); break;
        case 'ArrowDown': i = Math.min(n - 1, i + 2); break;
        case 'ArrowUp': i = Math.max(0, i - 2); break;
        case 'Home': i = 0; break;
        case 'End': i = n - 1; break;
        case 'Enter': case ' ': selectVoice(i); break;
        default: handled = false;
      }
      if (!handled) return;
      e.preventDefault();
      setActiveVoice(i, true);
    });
    list.addEventListener('focus', function () { setActiveVoice(activeVoice >= 0 ? activeVoice : Math.max(0, selectedVoiceIndex()), true); });
    list.addEventListener('blur', function () {
      var a = list.querySelector('.voice.active');
      if (a) a.classList.remove('active');
    });

    function slider(key, type, live) {
      var input = $(key);
      input.addEventListener('pointerdown', function () { editing[key] = true; });
      input.addEventListener('pointerup', function () { if (input.value === String(state[key])) editing[key] = false; });
      input.addEventListener('input', function () {
        editing[key] = true;
        showSliderValue(key);
        if (live) send({ type: type, value: parseInt(input.value, 10) });
      });
      input.addEventListener('blur', function () { editing[key] = false; });
      input.addEventListener('change', function () {
        editing[key] = false;
        var v = parseInt(input.value, 10);
        state[key] = v;
        send({ type: type, value: v });
      });
    }
    // A new chorus size renders again, so it goes out when the slider is let go; reverb is live.
    slider('chorus', 'SetChorusCount', false);
    slider('reverb', 'SetReverbMix', true);

    var group = $('langGroup');
    group.addEventListener('click', function (e) {
      var b = e.target.closest ? e.target.closest('button[data-lang]') : null;
      if (!b) return;
      chooseLanguage(b.dataset.lang);
    });
    group.addEventListener('keydown', function (e) {
      if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
      var codes = Object.keys(LANGUAGES);
      var i = codes.indexOf(state.language);
      i = (i < 0 ? 0 : i + (e.key === 'ArrowRight' ? 1 : codes.length - 1)) % codes.length;
      chooseLanguage(codes[i]);
      group.querySelector('[data-lang="' + codes[i] + '"]').focus();
      e.preventDefault();
    });

    Array.prototype.forEach.call(document.querySelectorAll('[data-scope]'), function (b) {
      var scope = b.dataset.scope;
      if (scope === 'all') confirmFirst(b, 'Really clear everything?', function () { clearCache(scope); });
      else b.addEventListener('click', function () { clearCache(scope); });
    });
    $('refreshCache').addEventListener('click', function () { send({ type: 'RequestCacheStats' }); });

    $('exportLogs').addEventListener('click', function () {
      if (state.exporting) return;
      setExporting(true);
      setResult('logsResult', '', 'Exporting\u2026');
      send({ type: 'ExportLogs' });
    });

    confirmFirst($('resetInstance'), 'Really reset?', function () { send({ type: 'ResetInstance' }); });

    window.addEventListener('resize', fit);
  }

  function chooseLanguage(code) {
    if (!LANGUAGES.hasOwnProperty(code)) return;
    state.language = code;
    renderLanguage();
    send({ type: 'SetScoreLanguage', value: code });
  }

  // ---------------------------------------------------------------------------------------------
  // Fitting the page to the window: the layout is made for 520 x 470; a smaller view scales it
  // down whole. The editor calls this after its window moved to another display.

  var fits = 0;

  function fit() {
    var root = $('root');
    var w = window.innerWidth || DESIGN_W;
    var h = window.innerHeight || DESIGN_H;
    var s = Math.min(1, w / DESIGN_W, h / DESIGN_H);
    if (s < 0.995) {
      root.style.transform = 'scale(' + s + ')';
      root.style.width = (w / s) + 'px';
      root.style.height = (h / s) + 'px';
    } else {
      root.style.transform = '';
      root.style.width = '';
      root.style.height = '';
    }
    void root.offsetHeight; // lay out again now, at the new display's pixel ratio
  }

  window.__juceApplyDpiFit = function () {
    window.__sorvelDpiFits = ++fits;
    fit();
  };

  // ---------------------------------------------------------------------------------------------

  function start() {
    wire();
    renderAll();
    fit();
    // Navigating while the document still loads could disturb the load: the first log line waits
    // for the plug-in's queue.
    var tries = 0;
    (function logWhenConnected() {
      if (typeof window.__juceSend === 'function')
        sendLog('log', '[Page] loaded ' + window.innerWidth + 'x' + window.innerHeight);
      else if (++tries < 60)
        setTimeout(logWhenConnected, 50);
    })();
    // The editor sends the whole state once the page has loaded; ask for it if it did not come.
    setTimeout(function () { if (!initSeen) send({ type: 'RequestInit' }); }, INIT_FALLBACK_MS);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
