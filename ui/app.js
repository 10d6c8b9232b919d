// A small page: shows the launcher's snapshot and the deep links it receives.
'use strict';

const shell = window.__TOLVANE__;

const log = (msg) => shell.invoke('ui_log', { msg: String(msg) }).catch(() => {});

const setText = (id, text) => {
  document.getElementById(id).textContent = text;
};

const showFacts = (info) => {
  const facts = document.getElementById('facts');
  facts.replaceChildren();
  const rows = [
    ['Version', info.version],
    ['Platform', `${info.platform} ${info.arch}`],
    ['Offline', info.fixtures ? 'yes' : 'no'],
    ['Store', info.api_base],
    ['Install folder', info.install_root],
    ['Signed in', info.user ? 'yes' : 'no'],
    ['Installed games', String(info.installed.length)],
  ];
  for (const [name, value] of rows) {
    const term = document.createElement('dt');
    term.textContent = name;
    const detail = document.createElement('dd');
    detail.textContent = value;
    facts.append(term, detail);
  }
};

const addLink = (action) => {
  const item = document.createElement('li');
  item.className = 'link';
  item.textContent = action.slug ? `${action.action} ${action.slug}` : action.action;
  document.getElementById('links').append(item);
};

const start = async () => {
  await shell.listen('deeplink', (event) => addLink(event.payload));
  try {
    const info = await shell.invoke('bootstrap');
    info.deeplinks.forEach(addLink);
    showFacts(info);
    setText('status', 'Ready');
    document.body.dataset.ready = 'true';
    log(`page ready, version ${info.version}`);
  } catch (error) {
    setText('status', `The launcher did not answer: ${error && error.message ? error.message : error}`);
  }
};

start();
